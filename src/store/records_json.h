// JSON forms of the store's records that the API and its client exchange
// (AuditEntry, LogEntry, RaftEntry): they are the API's records, written and
// read by its one codec.
#pragma once

#include "store/records.h"
#include "wire/codec.h"
