// The daemon's view of workers and cron jobs: one row per definition, in
// configuration order, with the supervised state of each worker. The
// environment of a definition is never carried in a row. The rows are the
// API's records.
#pragma once

#include "wire/jobs.h"

namespace qova::agent {

using wire::CronInfo;
using wire::Jobs;
using wire::WorkerInfo;

}  // namespace qova::agent
