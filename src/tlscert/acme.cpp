/*
 * Carries an ACME order from directory lookup to downloaded chain, as a sequence of signed POSTs.
 * Setup must run first because it fills dir_, then Register, which stores the account address that
 * later requests are signed under, then obtain. Requests after Setup pass through post, which
 * draws a nonce, signs with signJws and keeps two things from the reply: the next nonce in nonce_
 * and the Retry-After hint in retryAfter_. obtain calls authorize once per authorization and uses
 * poll to wait for the authority's state changes. Failures travel back as Result errors, and
 * malformed JSON is read as empty values.
 */
#include "tlscert/acme.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace qova::tlscert {

using json = nlohmann::json;

namespace {

// An authority may refuse any nonce, polls included; a long wait for a
// validation sends many requests, so a run of refusals must not end it.
constexpr int kNonceRetries = 12;
// The timeout message in poll spells this limit out as "3m0s", so the two have to change together.
constexpr auto kPollLimit = std::chrono::minutes(3);
// Doubled after each wait and capped by kLongestPoll: 50, 100, 200, 400, 800, 1600, then 3000 ms
// from there on.
constexpr auto kFirstPoll = std::chrono::milliseconds(50);
constexpr auto kLongestPoll = std::chrono::seconds(3);
// How often a wait that an operator watches says that it still waits.
constexpr auto kReportEvery = std::chrono::seconds(5);
// Caps what the authority can ask for, so one large Retry-After cannot use up the whole poll limit
// in a single sleep.
constexpr auto kLongestRetryAfter = std::chrono::seconds(30);
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr std::string_view kPemChain = "application/pem-certificate-chain";

// Readers that never throw on an authority's unexpected JSON.
std::string textOf(const json& doc, const char* key) {
  // A body that failed to parse is a discarded value, which is not an object either, so it ends
  // here as an empty string.
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}
// Returns a copy, and an empty array for a missing or mistyped member, so callers can loop over
// the result without checking it first.
json listOf(const json& doc, const char* key) {
  if (!doc.is_object()) return json::array();
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : json::array();
}
json objectOf(const json& doc, const char* key) {
  if (!doc.is_object()) return json::object();
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? *it : json::object();
}

// Fixed width matters: a JWK coordinate for P-256 is 32 bytes, so a number with leading zero bytes
// is padded on the left instead of coming out shorter. OpenSSL allocates bn here, and this
// function frees it.
std::string bnBytes(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, param, &bn);
  std::string out(32, '\0');
  if (bn) BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(bn);
  return out;
}

// The error an authority's problem document (or a bare status) stands for.
Error problem(const HttpResponse& r) {
  // The false argument turns off exceptions: an HTML error page gives a discarded value and falls
  // through to the bare status.
  auto doc = json::parse(r.body, nullptr, false);
  if (doc.is_object() && doc.contains("type")) {
    std::string type = textOf(doc, "type");
    std::string detail = textOf(doc, "detail");
    return Error(fmt::format("{} (HTTP {}): {}", type, r.status, detail));
  }
  return Error(fmt::format("HTTP {}", r.status));
}

std::string problemType(const HttpResponse& r) {
  auto doc = json::parse(r.body, nullptr, false);
  return doc.is_object() ? textOf(doc, "type") : "";
}

// Zero means "no hint", and poll then uses its own pause. Only the seconds form is read: "5" gives
// 5000 ms, "120" is cut to 30 s, and an HTTP date fails to parse and gives zero.
std::chrono::milliseconds retryAfter(const HttpResponse& r) {
  std::string v = r.header("retry-after");
  long secs = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (ec != std::errc() || secs <= 0) return std::chrono::milliseconds(0);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(secs), kLongestRetryAfter);
}

// Returns the request as DER bytes. The list must not be empty, since the first domain is read
// without a check; ObtainACME rejects an empty list before it gets here.
Result<std::string> makeCsr(EVP_PKEY* key, const std::vector<std::string>& domains) {
  X509_REQ* req = X509_REQ_new();
  if (!req) return fail(Error(opensslError()));
  // Exits after this point go through done, so that req is freed once on success and on failure
  // alike.
  auto done = [&](Result<std::string> r) {
    X509_REQ_free(req);
    return r;
  };
  // Points into req, so it is filled in place and must not be freed separately.
  X509_NAME* name = X509_REQ_get_subject_name(req);
  // A common name holds at most 64 characters; the names travel in the SAN.
  if (domains.front().size() <= 64) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(domains.front().data()),
                               static_cast<int>(domains.front().size()), -1, 0);
  }
  GENERAL_NAMES* names = sanNames(domains);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The extension holds its own encoded copy of the names, which is why the list can be freed
  // straight away.
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
  GENERAL_NAMES_free(names);
  if (!san) {
    sk_X509_EXTENSION_free(exts);
    return done(fail(Error(opensslError())));
  }
  // From here the stack owns san, and the pop_free below releases both. Until the push, the stack
  // has to be freed alone.
  sk_X509_EXTENSION_push(exts, san);
  int ok = X509_REQ_add_extensions(req, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because the signature covers the subject, the extensions and the public
  // key. X509_REQ_sign returns the signature length, so success is any positive number, not just
  // 1.
  if (ok != 1 || X509_REQ_set_pubkey(req, key) != 1 || X509_REQ_sign(req, key, EVP_sha256()) <= 0) {
    return done(fail(Error(opensslError())));
  }
  // A null pointer makes i2d_X509_REQ allocate the buffer, which then has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req, &der);
  if (len <= 0) return done(fail(Error(opensslError())));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return done(out);
}

json identifier(const std::string& domain) {
  return json{{"type", ipBytes(domain).empty() ? "dns" : "ip"}, {"value", domain}};
}

}  // namespace

// thumbprint hashes this object's serialised form, so an added or renamed member would change
// every key authorisation and validations would fail.
json jwk(EVP_PKEY* key) {
  return json{{"crv", "P-256"},
              {"kty", "EC"},
              {"x", b64url(bnBytes(key, OSSL_PKEY_PARAM_EC_PUB_X))},
              {"y", b64url(bnBytes(key, OSSL_PKEY_PARAM_EC_PUB_Y))}};
}

// dump() without arguments writes no whitespace, and the authority must arrive at the same bytes
// to get the same hash.
std::string thumbprint(EVP_PKEY* key) { return b64url(sha256(jwk(key).dump())); }

// The digest is 32 bytes, so the value is 43 characters of unpadded base64url.
std::string dns01Value(const std::string& keyAuth) { return b64url(sha256(keyAuth)); }

Result<std::string> signJws(EVP_PKEY* key, const json& protectedHeader, const std::string& payload) {
  // The header is serialised once and the same text is both signed and sent; a second
  // serialisation would risk a signature over different bytes.
  std::string prot = b64url(protectedHeader.dump());
  // An empty payload stays an empty string, which marks a POST-as-GET. The payload "{}" is
  // different: it is encoded as "e30".
  std::string pay = payload.empty() ? "" : b64url(payload);
  std::string input = prot + "." + pay;

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string der;
  // The call with a null buffer only asks for the largest possible signature size. The second call
  // writes the signature and sets len to its real length, which for DER varies, hence the second
  // resize.
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return fail("sign request: {}", opensslError());

  // JWS wants the raw r || s form, 32 bytes each, not DER.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return fail("sign request: {}", opensslError());
  // Each number is padded on the left to 32 bytes. An r of 31 bytes gets one zero byte in front,
  // so s still starts at offset 32.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return json{{"protected", prot}, {"payload", pay}, {"signature", b64url(raw)}}.dump();
}

// The user is held by reference and Register writes to it, so it must outlive the client.
AcmeClient::AcmeClient(acmeUser& user, std::unique_ptr<Transport> http, std::string directoryUrl, Context ctx)
    : user_(user), http_(std::move(http)), directoryUrl_(std::move(directoryUrl)), ctx_(std::move(ctx)) {}

// True means the wait was cut short by the context; callers then stop and return the context's
// error.
bool AcmeClient::sleepFor(std::chrono::milliseconds d) const { return ctx_.waitFor(d); }

qova::Status AcmeClient::Setup() {
  auto r = http_->request("GET", directoryUrl_);
  if (!r) return wrap(r.error(), "read directory");
  if (r->status != 200) return wrap(problem(*r), "read directory {}", directoryUrl_);
  dir_ = json::parse(r->body, nullptr, false);
  // Later code reads these three addresses with get<std::string>(), which throws on a wrong type,
  // so they are checked once here. An unparseable directory fails on the first of them.
  for (const char* key : {"newNonce", "newAccount", "newOrder"}) {
    if (!dir_.is_object() || !dir_.contains(key) || !dir_[key].is_string()) {
      return fail("read directory {}: no {} address", directoryUrl_, key);
    }
  }
  return {};
}

Result<std::string> AcmeClient::nonce() {
  // Taking the stored nonce also clears it, because a nonce may be used for one request only. The
  // HEAD request is needed only when the last reply brought none.
  if (!nonce_.empty()) return std::exchange(nonce_, "");
  auto r = http_->request("HEAD", dir_["newNonce"].get<std::string>());
  if (!r) return wrap(r.error(), "new nonce");
  std::string n = r->header("replay-nonce");
  if (n.empty()) return fail("new nonce: no Replay-Nonce in the reply (HTTP {})", r->status);
  return n;
}

Result<HttpResponse> AcmeClient::post(const std::string& url, const std::string& payload, bool useJwk,
                                      const std::string& accept) {
  // The first try is attempt 0, so with 12 retries a request is sent at most 13 times. Each round
  // builds and signs a new body, since the nonce is part of what is signed.
  for (int attempt = 0;; ++attempt) {
    auto n = nonce();
    if (!n) return std::unexpected(n.error());
    json prot{{"alg", "ES256"}, {"nonce", *n}, {"url", url}};
    // Before registration there is no account address, so the request carries the public key
    // itself; later requests name the account by the address that Register stored.
    if (useJwk)
      prot["jwk"] = jwk(user_.GetPrivateKey());
    else
      prot["kid"] = user_.GetRegistration();
    auto body = signJws(user_.GetPrivateKey(), prot, payload);
    if (!body) return std::unexpected(body.error());
    auto r = http_->request("POST", url, *body, accept);
    if (!r) return std::unexpected(r.error());
    // Stored before the status is looked at, so that a refused request also supplies the nonce for
    // its retry. If the header is missing, nonce() fetches one.
    nonce_ = r->header("replay-nonce");
    if (r->status < 400) {
      // Overwritten by each successful reply, and back to zero when the header is absent, so poll
      // sees only the hint of the request it just made.
      retryAfter_ = retryAfter(*r);
      return r;
    }
    // The authority may reject any nonce; a fresh one is in the reply.
    if (problemType(*r) == kBadNonce && attempt < kNonceRetries) continue;
    return std::unexpected(problem(*r));
  }
}

qova::Status AcmeClient::Register() {
  json payload{{"termsOfServiceAgreed", true}, {"contact", json::array({"mailto:" + user_.GetEmail()})}};
  auto r = post(dir_["newAccount"].get<std::string>(), payload.dump(), true);
  if (!r) return std::unexpected(r.error());
  // The Location header is the account's address. It becomes the "kid" of later requests, so
  // registration without it counts as failed.
  std::string kid = r->header("location");
  if (kid.empty()) return fail("no account address in the reply");
  user_.reg = kid;
  return {};
}

// Returns the first document whose status is not in `waiting`, whether that is good or bad news;
// the caller must check which it is. A missing status reads as empty and also ends the wait.
Result<json> AcmeClient::poll(const std::string& url, const std::vector<std::string>& waiting,
                              const std::function<void(const std::string& status)>& report) {
  auto deadline = std::chrono::steady_clock::now() + kPollLimit;
  std::chrono::milliseconds pause = kFirstPoll;
  std::string reported;
  auto reportedAt = std::chrono::steady_clock::now();
  while (true) {
    auto r = post(url, "");
    if (!r) return std::unexpected(r.error());
    json doc = json::parse(r->body, nullptr, false);
    if (!doc.is_object()) return fail("{}: unreadable reply", url);
    std::string status = textOf(doc, "status");
    if (std::find(waiting.begin(), waiting.end(), status) == waiting.end()) return doc;
    if (report && (status != reported || std::chrono::steady_clock::now() - reportedAt >= kReportEvery)) {
      report(status);
      reported = status;
      reportedAt = std::chrono::steady_clock::now();
    }
    // Checked after the request, so at least one poll is made, and a state reached during the last
    // sleep is still seen.
    if (std::chrono::steady_clock::now() > deadline)
      return fail(ErrorKind::Timeout, "{}: still {} after {}", url, status, "3m0s");
    // The authority's hint wins over the local pause, which goes on doubling in the background.
    std::chrono::milliseconds wait = retryAfter_ > std::chrono::milliseconds(0) ? retryAfter_ : pause;
    if (sleepFor(wait)) return std::unexpected(ctx_.err());
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPoll);
  }
}

qova::Status AcmeClient::authorize(const std::string& authzUrl, Solver& solver) {
  auto r = post(authzUrl, "");
  if (!r) return std::unexpected(r.error());
  json authz = json::parse(r->body, nullptr, false);
  if (!authz.is_object()) return fail("{}: unreadable authorization", authzUrl);
  std::string status = textOf(authz, "status");
  std::string domain = textOf(objectOf(authz, "identifier"), "value");
  // An authorization that is already valid needs no challenge, so the solver is not called.
  if (status == "valid") return {};
  if (status != "pending") return fail("authorization for {} is {}", domain, status);

  std::optional<json> chal;
  for (const auto& c : listOf(authz, "challenges")) {
    if (textOf(c, "type") == solver.type()) chal = c;
  }
  if (!chal) return fail("authorization for {} offers no {} challenge", domain, solver.type());
  std::string token = textOf(*chal, "token");
  // The token becomes a file name and part of what we sign: only the
  // base64url alphabet is accepted.
  if (!isB64url(token))
    return fail(ErrorKind::Invalid, "challenge token {} for {} is not base64url", quote(token), domain);
  std::string challengeUrl = textOf(*chal, "url");
  // The thumbprint ties the answer to the account key: the authority computes the same value from
  // the key it has on record.
  std::string keyAuth = token + "." + thumbprint(user_.GetPrivateKey());

  if (auto st = solver.Present(domain, token, keyAuth); !st)
    return wrap(st.error(), "present {} for {}", solver.type(), domain);
  // The lambda runs at once and collects each failure after Present into `result`, so that CleanUp
  // is reached on every one of these paths.
  auto result = [&]() -> qova::Status {
    if (auto d = solver.settle(); d.count() > 0) {
      solver.progress(fmt::format("Waiting {} seconds before validation of {}...",
                                  std::chrono::duration_cast<std::chrono::seconds>(d).count(), domain));
      if (sleepFor(d)) return std::unexpected(ctx_.err());
    }
    solver.progress(fmt::format("Asking the certificate authority to validate {}...", domain));
    // The payload "{}" tells the authority to start validating; an empty one would only read the
    // challenge. It must come after Present and the settling time, or the authority may look too
    // early.
    if (auto a = post(challengeUrl, "{}"); !a) return std::unexpected(a.error());
    auto finalDoc = poll(authzUrl, {"pending", "processing"}, [&](const std::string& now) {
      solver.progress(fmt::format("  validation of {}: {}", domain, now));
    });
    if (!finalDoc) return std::unexpected(finalDoc.error());
    std::string finalStatus = textOf(*finalDoc, "status");
    solver.progress(fmt::format("  validation of {}: {}", domain, finalStatus));
    if (finalStatus == "valid") return {};
    std::string why = finalStatus;
    for (const auto& c : listOf(*finalDoc, "challenges")) {
      json err = objectOf(c, "error");
      if (!err.empty()) {
        why = fmt::format("{}: {}", textOf(err, "type"), textOf(err, "detail"));
      }
    }
    return fail("authorization for {} failed: {}", domain, why);
  }();
  auto cleaned = solver.CleanUp(domain, token, keyAuth);
  // The validation's error takes precedence; a clean-up error is reported only when validation
  // succeeded.
  if (!result) return result;
  return cleaned;
}

Result<std::string> AcmeClient::obtain(const std::vector<std::string>& domains, Solver& solver, EVP_PKEY* certKey) {
  json ids = json::array();
  for (const auto& d : domains) ids.push_back(identifier(d));
  auto created = post(dir_["newOrder"].get<std::string>(), json{{"identifiers", ids}}.dump());
  if (!created) return wrap(created.error(), "new order");
  std::string orderUrl = created->header("location");
  json order = json::parse(created->body, nullptr, false);
  if (orderUrl.empty() || !order.is_object()) return fail("new order: unreadable reply");

  for (const auto& a : listOf(order, "authorizations")) {
    if (!a.is_string()) continue;
    if (auto st = authorize(a.get<std::string>(), solver); !st) return std::unexpected(st.error());
  }

  // "ready" is not in the waiting list here, so this poll stops as soon as all authorizations are
  // accepted.
  auto ready = poll(orderUrl, {"pending", "processing"});
  if (!ready) return std::unexpected(ready.error());
  if (textOf(*ready, "status") != "ready") return fail("order is {}", textOf(*ready, "status"));

  // Built from the same list as the order, because the names in the request have to match the
  // order's identifiers.
  auto csr = makeCsr(certKey, domains);
  if (!csr) return wrap(csr.error(), "certificate request");
  auto fin = post(textOf(*ready, "finalize"), json{{"csr", b64url(*csr)}}.dump());
  if (!fin) return wrap(fin.error(), "finalize");
  // Here "ready" does count as waiting: the order may still show it just after finalize, before it
  // moves on to "processing" or "valid".
  auto issued = poll(orderUrl, {"ready", "processing"});
  if (!issued) return std::unexpected(issued.error());
  if (textOf(*issued, "status") != "valid") return fail("order is {} after finalize", textOf(*issued, "status"));

  auto cert = post(textOf(*issued, "certificate"), "", false, std::string(kPemChain));
  if (!cert) return wrap(cert.error(), "download certificate");
  // Only a chain whose first certificate is ours is written.
  auto leaf = parseCertPem(cert->body);
  if (!leaf) return wrap(leaf.error(), "download certificate");
  bool ours = X509_check_private_key(leaf->get(), certKey) == 1;
  // A mismatch leaves an entry on OpenSSL's error queue, which a later opensslError() would report
  // as its own cause.
  ERR_clear_error();
  if (!ours) return fail("download certificate: the certificate is not for our key");
  return cert->body;
}

}  // namespace qova::tlscert
