// The built-in component catalogue: trusted as part of the executable. It is
// the file manifest.json of this folder, compiled in. The digests stay empty
// until the download service publishes its archives; an entry without a
// digest is never downloaded. On Linux the mail catcher is the program's own
// (the "@self" executable), as no packaged catcher exists.
#include "components/manifest.h"

#include "base/text.h"
#include "components/embedded_manifest.h"

#ifndef QOVA_DOWNLOAD_URL
#define QOVA_DOWNLOAD_URL "https://get.qova.dev"
#endif

namespace qova::components {
namespace {

// The address the file names; a build for another download service carries
// its own address in its place.
constexpr std::string_view kFileDownloadURL = "https://get.qova.dev";

}  // namespace

std::string defaultManifestDocument() {
  std::string document(embeddedManifest().front().text);
  if (kFileDownloadURL == QOVA_DOWNLOAD_URL) return document;
  return replaceAll(document, std::string(kFileDownloadURL) + "/", std::string(QOVA_DOWNLOAD_URL) + "/");
}

Result<std::vector<Artifact>> LoadDefault() {
  auto m = parseManifest(defaultManifestDocument());
  if (!m) return wrap(m.error(), "parse embedded manifest");
  return std::move(m->Artifacts);
}

}  // namespace qova::components
