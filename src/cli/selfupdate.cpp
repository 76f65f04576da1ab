// Self-update: fetch latest.json, download the build of this platform and
// its signature, verify both the signature and the digest, and swap the
// file beside the running executable. Nothing on disk changes before every
// check has passed.
#include "cli/selfupdate.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "components/digest.h"
#include "components/http.h"
#include "sig/sig.h"
#include "transfer/url.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr auto kFetchLimit = std::chrono::seconds(300);

// One GET with the 300-second limit; the body is cut at the size limit.
Result<std::string> httpGet(const std::string& url) {
  Context ctx = Context::background().withTimeout(kFetchLimit);
  std::string body;
  auto code =
      components::httpGet(ctx, {.url = url, .userAgent = ""}, [&](const components::BodyChunk& c) -> Result<bool> {
        size_t room = kSelfUpdateBodyLimit - body.size();
        body.append(c.data.substr(0, room));
        return body.size() < kSelfUpdateBodyLimit;
      });
  if (!code) return std::unexpected(code.error());
  if (*code != 200) return fail("GET {}: HTTP {}", url, *code);
  return body;
}

// https, or http to a loopback host (a mirror on this machine).
// The host is the one libcurl connects to, so user info ("http://127.0.0.1:1@
// elsewhere/") cannot pass for it.
bool trustedScheme(std::string_view url) {
  auto parts = transfer::parseUrl(std::string(url));
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  if (parts->scheme != "http") return false;
  return parts->host == "127.0.0.1" || parts->host == "localhost" || parts->host == "::1";
}

Status swapExecutable(const fs::path& exe, std::string_view bytes) {
  fs::path next = exe.string() + ".new";
  fs::path old = exe.string() + ".old";
  if (auto st = writeFileAtomic(next, bytes, {.mode = 0755}); !st) return st;
  std::error_code ec;
  fs::remove(old, ec);
  // Keep the running file reachable under .old, then replace the path in one
  // rename: at no moment is there no executable at <exe>.
  fs::create_hard_link(exe, old, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(next, ignored);
    return fail("move current binary: {}", ec.message());
  }
  fs::rename(next, exe, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(old, ignored);
    return fail("install new binary: {}", ec.message());
  }
  fs::remove(old, ec);
  return {};
}

}  // namespace

std::string encodeReleaseMeta(const ReleaseMeta& meta) {
  ordered_json builds = ordered_json::object();
  for (const auto& [key, b] : meta.builds) builds[key] = ordered_json{{"url", b.url}, {"sha256", b.sha256}};
  ordered_json doc{{"builds", builds}, {"version", meta.version}};
  return doc.dump(2);
}

Result<ReleaseMeta> decodeReleaseMeta(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(ErrorKind::Invalid, "parse release metadata: not a JSON object");
  ReleaseMeta meta;
  if (auto v = j.find("version"); v != j.end() && v->is_string()) meta.version = v->get<std::string>();
  if (auto b = j.find("builds"); b != j.end() && b->is_object()) {
    for (const auto& [key, val] : b->items()) {
      if (!val.is_object()) continue;
      RelBuild rb;
      if (auto u = val.find("url"); u != val.end() && u->is_string()) rb.url = u->get<std::string>();
      if (auto d = val.find("sha256"); d != val.end() && d->is_string()) rb.sha256 = d->get<std::string>();
      meta.builds[key] = rb;
    }
  }
  return meta;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return part;
  };
  while (!a.empty() || !b.empty()) {
    std::string_view pa = next(a), pb = next(b);
    unsigned long long na = 0, nb = 0;
    auto ra = std::from_chars(pa.data(), pa.data() + pa.size(), na);
    auto rb = std::from_chars(pb.data(), pb.data() + pb.size(), nb);
    bool numa = !pa.empty() && ra.ec == std::errc() && ra.ptr == pa.data() + pa.size();
    bool numb = !pb.empty() && rb.ec == std::errc() && rb.ptr == pb.data() + pb.size();
    if (numa && numb) {
      if (na != nb) return na < nb ? -1 : 1;
    } else if (numa != numb) {
      return numa ? 1 : -1;
    } else if (pa != pb) {
      return pa < pb ? -1 : 1;
    }
  }
  return 0;
}

Status runSelfUpdate(const SelfUpdateSettings& s, bool force, std::ostream& out) {
  if (s.publicKey.empty()) return fail("self-update is disabled: this build has no signing public key baked in");
  if (!trustedScheme(s.releaseUrl)) {
    return fail("self-update needs an https release address (http only on loopback): {}", s.releaseUrl);
  }
  auto text = httpGet(s.releaseUrl);
  if (!text) return std::unexpected(wrap(text.error(), "fetch release metadata"));
  auto meta = decodeReleaseMeta(*text);
  if (!meta) return std::unexpected(wrap(meta.error(), "fetch release metadata"));
  auto it = meta->builds.find(s.platform);
  if (it == meta->builds.end() || it->second.url.empty()) return fail("no release build for {}", s.platform);
  const RelBuild& build = it->second;

  int order = compareVersions(meta->version, s.version);
  if (!force && order == 0) {
    out << fmt::format("Already on the latest version ({}).\n", s.version);
    return {};
  }
  // latest.json carries no signature of its own: without this check an old,
  // validly signed build could be offered as the newest one.
  if (!force && order < 0) {
    return fail("release {} is older than the running version {}; use --force to install it", meta->version, s.version);
  }
  if (!trustedScheme(build.url)) {
    return fail("self-update needs an https download address (http only on loopback): {}", build.url);
  }
  out << fmt::format("Updating qova {} -> {} ({})...\n", s.version, meta->version, s.platform) << std::flush;
  auto bytes = httpGet(build.url);
  if (!bytes) return std::unexpected(wrap(bytes.error(), "download binary"));
  auto signature = httpGet(build.url + ".sig");
  if (!signature) return std::unexpected(wrap(signature.error(), "download signature"));
  if (auto st = sig::Verify(*bytes, *signature, s.publicKey); !st) {
    return std::unexpected(wrap(st.error(), "release signature invalid (not from QOVA)"));
  }
  // The digest ties the file to this platform's entry; it is required.
  components::Sha256 sum;
  sum.update(*bytes);
  std::string got = sum.hex();
  if (got != build.sha256) return fail("sha256 mismatch: got {} want {}", got, build.sha256);
  // The signature says the maker built this file, not which release it is:
  // the unsigned metadata could offer an older signed build as the newest.
  // The build's own stamp has to name the version the metadata claims.
  auto own = buildinfo::stampedVersion(*bytes);
  if (!own || *own != meta->version) {
    return fail("the downloaded build is version {}, not {} as the release metadata says; nothing was installed",
                own ? quote(*own) : std::string("(unknown)"), quote(meta->version));
  }
  auto exe = s.locateExe();
  if (!exe) return std::unexpected(exe.error());
  if (auto st = swapExecutable(*exe, *bytes); !st) return st;
  out << fmt::format("Updated to {}. Restart the daemon to run it: qova service restart\n", meta->version);
  return {};
}

}  // namespace qova::cli
