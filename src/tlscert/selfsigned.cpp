// Self-signed pairs: the freshness check, the maker and the pair writer.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/fs.h"
#include "tlscert/internal.h"
#include "tlscert/tlscert.h"

namespace qova::tlscert {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOrganisation = "QOVA Dezuv (self-signed)";
constexpr long kValidDays = 825;

// Seconds from now until the certificate's not-after (negative when past).
Result<long long> secondsLeft(X509* cert) {
  int days = 0, secs = 0;
  // The null start time stands for the current time.
  if (ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)) != 1) {
    ERR_clear_error();
    return fail(ErrorKind::Invalid, "unreadable expiry");
  }
  // Widened before multiplying: in 32-bit arithmetic a certificate with more than 24,855 days left
  // would overflow. For example, 30 days and 10 seconds give 2,592,010.
  return static_cast<long long>(days) * 86400 + secs;
}

Result<Cert> loadCert(const std::string& path) {
  auto text = readFileLimited(path, 1 << 20);
  if (!text) return std::unexpected(text.error());
  return parseCertPem(*text);
}

bool fresh(X509* cert) {
  auto left = secondsLeft(cert);
  // The comparison is strict, so a certificate with exactly kRenewBefore left already counts as
  // stale, as does one whose expiry cannot be read.
  return left && *left > std::chrono::duration_cast<std::chrono::seconds>(kRenewBefore).count();
}

bool keyBelongs(X509* cert, const std::string& keyPath) {
  auto text = readFileLimited(keyPath, 1 << 20);
  if (!text) return false;
  auto key = parsePrivateKeyPem(*text);
  if (!key) return false;
  bool ok = X509_check_private_key(cert, key->get()) == 1;
  // A key that does not match leaves an OpenSSL error behind, although here it is just a "no".
  ERR_clear_error();
  return ok;
}

// The DNS names and IP addresses (as text) of the certificate's SAN.
std::vector<std::string> sanEntries(X509* cert) {
  std::vector<std::string> out;
  // This is a decoded copy, not a view into the certificate, so it is freed at the end.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      // The prefix keeps raw address bytes apart from DNS names; needsIssuance builds the same
      // form to compare. An IPv4 entry is thus 3 + 4 = 7 bytes long.
      out.emplace_back("ip:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                           static_cast<size_t>(ASN1_STRING_length(s))));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

Status addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return fail(Error(opensslError()));
  // The certificate takes a copy of the extension, at the end of its list, so ext is freed whether
  // or not this succeeds.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return fail(Error(opensslError()));
  return {};
}

Status addSan(X509* cert, const std::vector<std::string>& hosts) {
  GENERAL_NAMES* names = sanNames(hosts);
  // The names are encoded into the certificate, which leaves the list for this function to free.
  int ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (ok != 1) return fail(Error(opensslError()));
  return {};
}

Result<std::string> makeCert(EVP_PKEY* key, const std::vector<std::string>& hosts) {
  auto serialBytes = randomBytes(16);  // uniform in [0, 2^128)
  if (!serialBytes) return std::unexpected(serialBytes.error());
  Cert cert(X509_new());
  if (!cert) return fail(Error(opensslError()));
  // Versions count from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes->data()), 16, nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!serial || X509_set_serialNumber(cert.get(), serial) != 1) {
    // ASN1_INTEGER_free accepts null, so this covers both a failed conversion and a failed
    // assignment.
    ASN1_INTEGER_free(serial);
    return fail(Error(opensslError()));
  }
  ASN1_INTEGER_free(serial);

  X509_NAME* name = X509_get_subject_name(cert.get());
  auto entry = [&](const char* field, std::string_view value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // The first host becomes the common name; generate has already refused an empty list.
  if (!entry("O", kOrganisation) || !entry("CN", hosts.front())) return fail(Error(opensslError()));
  // The issuer is copied from the subject, so both entries must be in place first. needsIssuance
  // later recognises a self-signed certificate by these two names being equal.
  if (X509_set_issuer_name(cert.get(), name) != 1) return fail(Error(opensslError()));
  // Validity starts an hour in the past, so that a client whose clock runs slightly behind does
  // not reject a new certificate.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr)) {
    return fail(Error(opensslError()));
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return fail(Error(opensslError()));
  if (auto st = addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"); !st)
    return std::unexpected(st.error());
  if (auto st = addExt(cert.get(), NID_ext_key_usage, "serverAuth"); !st) return std::unexpected(st.error());
  if (auto st = addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE"); !st) return std::unexpected(st.error());
  if (auto st = addSan(cert.get(), hosts); !st) return std::unexpected(st.error());
  // Has to follow every other change, since the signature covers all the fields and extensions set
  // above.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return fail(Error(opensslError()));

  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return fail(Error(opensslError()));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return pemEncode("CERTIFICATE", out);
}

}  // namespace

std::mutex& pairsMutex() {
  // A local static is created once, on first use and safely across threads, so all callers share
  // the same mutex.
  static std::mutex mu;
  return mu;
}

std::pair<std::string, std::string> Paths(const std::string& dir, const std::string& name) {
  // The suffix is appended, not swapped in, so a name with a dot survives: "a.b" gives "a.b.crt"
  // and "a.b.key".
  return {(fs::path(dir) / (name + ".crt")).string(), (fs::path(dir) / (name + ".key")).string()};
}

bool validEnough(const std::string& path) {
  auto cert = loadCert(path);
  return cert && fresh(cert->get());
}

bool pairUsable(const std::string& certPath, const std::string& keyPath) {
  auto cert = loadCert(certPath);
  return cert && fresh(cert->get()) && keyBelongs(cert->get(), keyPath);
}

// Anything that cannot be confirmed means "issue": an unreadable or stale certificate, a key that
// does not fit, a self-signed pair or a domain it does not list. Extra names in the certificate do
// not matter.
bool needsIssuance(const std::string& certPath, const std::string& keyPath, const std::vector<std::string>& domains) {
  auto cert = loadCert(certPath);
  if (!cert || !fresh(cert->get()) || !keyBelongs(cert->get(), keyPath)) return true;
  // Signed by itself: issuer and subject are one name.
  if (X509_NAME_cmp(X509_get_issuer_name(cert->get()), X509_get_subject_name(cert->get())) == 0) return true;
  std::vector<std::string> have = sanEntries(cert->get());
  for (const auto& d : domains) {
    std::string ip = ipBytes(d);
    bool found = false;
    for (const auto& h : have) {
      // DNS names are compared without regard to case. Addresses are compared as bytes, so two
      // spellings of one IPv6 address match. Wildcards are not expanded: an entry covers a
      // requested name only if the text is the same.
      if (ip.empty() ? equalFold(h, d) : h == "ip:" + ip) found = true;
    }
    if (!found) return true;
  }
  return false;
}

Status tightenKeyMode(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return {};  // nothing there to tighten
  // Only group and other bits matter. A file at 0640 is set to 0600, while 0600 and 0400 are left
  // alone.
  if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return {};
  fs::permissions(path, fs::perms(0600), ec);
  if (ec) return fail(sysError(fmt::format("chmod {}", path), ec.value()));
  return {};
}

Status writePair(const std::string& cert, const std::string& certPem, const std::string& key, const std::string& keyPem,
                 const std::function<void(int)>& between) {
  // Both files are fully written before either is renamed, so a full disk or a refused write
  // leaves the old pair in place. The caller must hold pairsMutex, or two writers could mix their
  // renames.
  auto stagedKey = stageFile(key, keyPem, {.mode = 0600, .durable = true});
  if (!stagedKey) return std::unexpected(stagedKey.error());
  auto stagedCert = stageFile(cert, certPem, {.mode = 0644, .durable = true});
  if (!stagedCert) return std::unexpected(stagedCert.error());
  if (between) between(1);
  if (auto st = stagedKey->commit(); !st) return st;
  if (between) between(2);
  // A crash right here leaves a new key beside the old certificate; the
  // next start's check finds the mismatch and makes a fresh pair.
  return stagedCert->commit();
}

// Does not lock by itself: EnsureSelfSigned already holds pairsMutex when it calls this, and the
// mutex is not recursive, so locking here would deadlock.
Status generate(const std::string& cert, const std::string& key, const std::vector<std::string>& hosts) {
  if (hosts.empty()) return fail(ErrorKind::Invalid, "{}", kNoHosts);
  if (auto st = platform::fs::makeDirs(fs::path(cert).parent_path().string(), 0755); !st) return st;
  auto pkey = newP256Key();
  if (!pkey) return wrap(pkey.error(), "generate key");
  auto certPem = makeCert(pkey->get(), hosts);
  if (!certPem) return wrap(certPem.error(), "create certificate");
  auto keyPem = ecKeyPem(pkey->get());
  if (!keyPem) return wrap(keyPem.error(), "generate key");
  // Certificate and key are both complete in memory by now, so an earlier failure has not touched
  // the existing files.
  return writePair(cert, *certPem, key, *keyPem);
}

Result<std::pair<std::string, std::string>> EnsureSelfSigned(const std::string& dir, const std::string& name,
                                                             const std::vector<std::string>& hosts) {
  auto [cert, key] = Paths(dir, name);
  // Held across both the check and the replacement, so that an issued pair cannot be written in
  // between and then overwritten by a self-signed one.
  std::lock_guard lock(pairsMutex());
  // A usable pair is kept whoever issued it, and `hosts` plays no part in the decision: a changed
  // host list alone does not produce a new certificate. Only a reused key needs its mode
  // tightened, as a new one is created with 0600.
  if (!pairUsable(cert, key)) {
    if (auto st = generate(cert, key, hosts); !st) return std::unexpected(st.error());
  } else if (auto st = tightenKeyMode(key); !st) {
    return std::unexpected(st.error());
  }
  return std::pair{cert, key};
}

}  // namespace qova::tlscert
