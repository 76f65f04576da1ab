// `qova release`: the maintainers' tooling for signed releases. keygen makes
// the Ed25519 key pair, sign writes a detached signature, build builds the
// executable of each target with the build information set, signs it,
// writes latest.json, copies and signs the component manifest and stages
// the legal texts. Works locally; builders run with argument vectors, never
// through a shell.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "cli/command.h"
#include "cli/selfupdate.h"
#include "components/digest.h"
#include "legal/legal.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "sig/sig.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;

// Registers the release tools and the self-update command. A release build derives the public key
// from the private one, compiles it into each target, then signs and hashes the finished
// executable and collects the results for latest.json. The index is written only after the last
// target, followed by the signed component manifest and the legal texts. The steps share one
// status style: the first failure ends the run, and files staged until then stay in the output
// folder. Signing a single file uses the same signature routine as the build.
constexpr WriteOptions kFileMode{.mode = 0644};

Status writeFile(const fs::path& path, std::string_view data) { return writeFileAtomic(path, data, kFileMode); }

Status makeDirs(const fs::path& dir) {
  std::error_code ec;
  // An existing folder is no error: the call then returns false with a clear error code, which is
  // why the code is tested and not the result.
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir {}: {}", dir.string(), ec.message());
  // Applied to a folder that already existed as well. The mode is best effort, and its outcome
  // does not decide the result.
  fs::permissions(dir, fs::perms(0755), ec);
  return {};
}

Status signInto(const fs::path& sigPath, std::string_view data, std::string_view key) {
  // The signature covers exactly the bytes passed in, so callers must hand over the same bytes
  // they publish. Nothing is written when signing fails.
  auto signature = sig::Sign(data, key);
  if (!signature) return std::unexpected(signature.error());
  return writeFile(sigPath, *signature);
}

// The short commit id of the working copy in the current folder, or "none".
std::string gitShort() {
  auto r = platform::run(Context::background(), {.program = "git", .args = {"rev-parse", "--short", "HEAD"}});
  // Covers both a git that cannot be started and one that reports failure, for instance outside a
  // repository. The commit is only information, so neither stops a release.
  if (!r || r->status.code != 0) return "none";
  std::string id(trimSpace(r->output));
  return id.empty() ? "none" : id;
}

// What is missing on this machine to build a target other than its own.
std::string missingToolchain(std::string_view os, std::string_view arch) {
  // Only words the reason; buildOne decides whether a target is refused. On a linux/amd64 machine,
  // linux/arm64 passes both tests here and gets the general sentence naming arm64.
  if (os == "windows") {
    return "Debian has no MinGW builds of the libraries the program links (libcurl, libarchive, yaml-cpp, "
           "sqlite3, cpp-httplib, argon2)";
  }
  if (os == "darwin") return "no toolchain or SDK for macOS is available on this machine";
  return fmt::format("no cross toolchain and {} libraries for {}/{} are installed", arch, os, arch);
}

// Filled once per release and shared by its targets, so they carry the same version, commit, date
// and key.
struct BuildSettings {
  std::string version, commit, date, publicKey, manifestUrl, releaseUrl, telemetryUrl, base;
};

// Builds the program for one target into `path` with CMake, one build tree
// per target (build-release-<os>-<arch> in the source tree, the current
// folder, beside the usual build folders so a compiler cache can share them),
// so a second release reuses it and recompiles only the build information.
// The copy is stripped of symbol and debug tables, which also drops the
// build machine's source paths.
Status buildOne(std::string_view os, std::string_view arch, const fs::path& path, const BuildSettings& b) {
  // Refused before any tool starts. In a list of targets, a foreign one ends the run at its turn,
  // after the earlier ones were built.
  if (os != platform::kOS || arch != platform::kArch) {
    return fail("cannot build {}/{} here: {}", os, arch, missingToolchain(os, arch));
  }
  fs::path source = fs::current_path();
  fs::path tree = source / fmt::format("build-release-{}-{}", os, arch);
  // Each element reaches CMake as one argument, so values need no shell quoting. Every setting is
  // passed even when empty, because the reused build tree caches old values: leaving out an empty
  // telemetry URL would keep the one from the previous release.
  std::vector<std::string> configure = {"-S",
                                        source.string(),
                                        "-B",
                                        tree.string(),
                                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                                        "-DQOVA_VERSION=" + b.version,
                                        "-DQOVA_COMMIT=" + b.commit,
                                        "-DQOVA_BUILD_DATE=" + b.date,
                                        "-DQOVA_MANIFEST_PUBLIC_KEY=" + b.publicKey,
                                        "-DQOVA_MANIFEST_URL=" + b.manifestUrl,
                                        "-DQOVA_RELEASE_URL=" + b.releaseUrl,
                                        "-DQOVA_TELEMETRY_URL=" + b.telemetryUrl,
                                        "-DQOVA_DOWNLOAD_URL=" + b.base};
  // The cache is optional: without it on the search path the build runs the compilers directly.
  if (platform::lookPath("ccache")) {
    configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache");
    configure.push_back("-DCMAKE_C_COMPILER_LAUNCHER=ccache");
  }
  // The order matters, since the build step needs the tree that the configure step generates.
  std::vector<std::vector<std::string>> steps = {
      configure,
      {"--build", tree.string(), "--target", "qova"},
  };
  for (auto& args : steps) {
    auto r = platform::run(Context::background(), {.program = "cmake", .args = args});
    // This error means CMake could not be run at all; a failed configure or compile shows up as a
    // non-zero exit status below.
    if (!r) return std::unexpected(r.error());
    if (r->status.code != 0) {
      // The tool's own account of the failure goes to standard error.
      std::cerr << r->output;
      // The first argument tells the steps apart: the message reads "cmake -S" for configuring and
      // "cmake --build" for compiling.
      return fail("cmake {} exited with status {}", args[0], r->status.code);
    }
  }
  std::error_code ec;
  // Stripping works on this copy, so the tree keeps its executable with symbols. Overwriting is
  // needed for a second release into the same folder.
  fs::copy_file(tree / "qova", path, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("copy {}: {}", path.string(), ec.message());
  // This must finish before the caller reads the file back, as stripping changes the bytes that
  // are signed and hashed.
  auto r = platform::run(Context::background(), {.program = "strip", .args = {"--strip-all", path.string()}});
  if (!r) return std::unexpected(r.error());
  if (r->status.code != 0) {
    std::cerr << r->output;
    return fail("strip exited with status {}", r->status.code);
  }
  fs::permissions(path, fs::perms(0755), ec);
  return {};
}

// Mirrors the legal folder of the source tree, then writes the embedded
// texts over it.
Status stageLegalBundle(const fs::path& out, const fs::path& legalDir) {
  fs::path dest = out / "legal";
  // Made up front because an embedded text goes into this subfolder even when the source tree has
  // no legal folder to mirror.
  if (auto st = makeDirs(dest / "components"); !st) return st;
  std::error_code ec;
  // A missing folder is not an error; the bundle then holds just the embedded texts.
  if (fs::is_directory(legalDir, ec)) {
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(legalDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      entries.push_back(it->path());
    }
    // A failed step also ends the loop, so without this test a partly read folder would pass for a
    // complete one.
    if (ec) return fail("walk {}: {}", legalDir.string(), ec.message());
    // Path order puts a folder before its contents, such as "components" before
    // "components/x.txt", so each target folder exists when its files are written.
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
      // With the default folders, legal/components/x.txt goes to dist/legal/components/x.txt.
      fs::path target = dest / fs::relative(p, legalDir);
      // Looks at the entry itself and does not follow links, so a symbolic link is neither a
      // folder nor a regular file here and is left out.
      auto st = fs::symlink_status(p, ec);
      if (fs::is_directory(st)) {
        if (auto made = makeDirs(target); !made) return made;
      } else if (fs::is_regular_file(st)) {
        auto data = readFile(p);
        if (!data) return std::unexpected(data.error());
        if (auto w = writeFile(target, *data); !w) return w;
      }
    }
  }
  const std::pair<fs::path, std::string_view> texts[] = {
      {"EULA.txt", legal::eula()},
      {"PRIVACY.txt", legal::privacy()},
      {"THIRD-PARTY-NOTICES.txt", legal::thirdPartyNotices()},
      {fs::path("components") / "COMPONENT-LICENSES.md", legal::componentLicenses()},
  };
  // Written after the mirror, so where a name exists in both places the embedded text, the one the
  // program prints, is kept.
  for (const auto& [name, text] : texts) {
    if (auto st = writeFile(dest / name, text); !st) return st;
  }
  std::cout << fmt::format("  staged legal bundle -> {}\n", dest.string());
  return {};
}

// The initialisers double as the option defaults. The manifest and legal paths are relative, so
// they assume the source tree as the current folder, as buildOne does.
struct BuildFlags {
  std::string version, keyFile, out = "dist", baseUrl = std::string(kDefaultBaseURL);
  std::string targets = std::string(kDefaultTargets);
  std::string manifest = (fs::path("src") / "components" / "manifest.json").string();
  std::string legalDir = "legal", telemetryUrl;
  static constexpr std::string_view kDefaultBaseURL = "https://get.qova.dev";
  // Only this machine's own pair can be built here; see missingToolchain.
  static constexpr std::string_view kDefaultTargets = "linux/amd64";
};

// REQUIRES: the command's flag check (--version given) passed.
Status runReleaseBuild(const BuildFlags& f) {
  // The key is read and checked before any folder is made, so a bad key leaves the output
  // untouched.
  auto keyText = readFile(f.keyFile);
  if (!keyText) return std::unexpected(wrap(keyText.error(), "read key file"));
  const std::string key(trimSpace(*keyText));
  // Derived instead of asked for, so the key compiled into the program always matches the one that
  // signs this release.
  auto pub = sig::PublicKeyFromPrivate(key);
  if (!pub) return std::unexpected(pub.error());
  // Trailing slashes are removed below because the paths appended later start with one: "x//"
  // becomes "x", and the manifest is at "x/manifest.json".
  std::string base = f.baseUrl;
  while (base.ends_with('/')) base.pop_back();
  // The time is cut to whole seconds so that the seconds field prints without a fraction. The
  // system clock counts in UTC, which the closing Z states.
  BuildSettings b{.version = f.version,
                  .commit = gitShort(),
                  .date = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                                      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
                  .publicKey = *pub,
                  .manifestUrl = base + "/manifest.json",
                  .releaseUrl = base + "/releases/latest.json",
                  .telemetryUrl = f.telemetryUrl,
                  .base = base};
  fs::path out = f.out;
  if (auto st = makeDirs(out / "releases"); !st) return st;

  ReleaseMeta meta{.version = f.version};
  for (const auto& raw : split(f.targets, ",")) {
    std::string entry(trimSpace(raw));
    // Lets a trailing or doubled comma pass: "linux/amd64," names one target.
    if (entry.empty()) continue;
    size_t slash = entry.find('/');
    if (slash == std::string::npos) return fail("bad target {} (want os/arch)", quote(entry));
    // Splits at the first slash, so "linux/amd64" gives "linux" and "amd64", and a further slash
    // would stay in the architecture.
    std::string os = entry.substr(0, slash), arch = entry.substr(slash + 1);
    std::string name = "qova-" + os + "-" + arch + (os == "windows" ? ".exe" : "");
    fs::path path = out / "releases" / name;
    if (auto st = buildOne(os, arch, path, b); !st) return std::unexpected(wrap(st.error(), "build {}", entry));
    // Read back after stripping, and this one buffer feeds both the signature and the checksum, so
    // they describe the same bytes.
    auto bytes = readFile(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto st = signInto(path.string() + ".sig", *bytes, key); !st) return st;
    components::Sha256 sum;
    sum.update(*bytes);
    // The key has the os/arch form that addSelfUpdateCmd uses for its platform. A target listed
    // twice replaces its own entry.
    meta.builds[os + "/" + arch] = RelBuild{.url = base + "/releases/" + name, .sha256 = sum.hex()};
    std::cout << fmt::format("  built + signed  {}\n", name) << std::flush;
  }
  // Reached only when every listed target was built and signed, so a failed build does not replace
  // an earlier index with a partial one.
  if (auto st = writeFile(out / "releases" / "latest.json", encodeReleaseMeta(meta)); !st) return st;

  auto manifest = readFile(f.manifest);
  if (!manifest) return std::unexpected(wrap(manifest.error(), "read manifest"));
  // Copied byte for byte and not parsed or formatted again, because the signature on the next line
  // is made over these same bytes.
  if (auto st = writeFile(out / "manifest.json", *manifest); !st) return st;
  if (auto st = signInto(out / "manifest.json.sig", *manifest, key); !st) return st;

  if (auto st = stageLegalBundle(out, f.legalDir); !st) return std::unexpected(wrap(st.error(), "stage legal bundle"));

  std::cout << fmt::format("\nRelease {} staged in {}/\n", f.version, f.out)
            << fmt::format("Upload:\n  {}/manifest.json(.sig)        -> {}/manifest.json(.sig)\n", f.out, base)
            << fmt::format("  {}/releases/*                 -> {}/releases/\n", f.out, base)
            << fmt::format("  {}/legal/*                    -> ship alongside every binary download\n", f.out)
            << fmt::format("  (and the component archives to {}/binaries/,\n", base)
            << fmt::format("   plus GPL component source, e.g. MariaDB, to {}/source/)\n", base);
  return {};
}

}  // namespace

void addReleaseCmd(Commands& cmds) {
  CLI::App* group =
      cmds.add(&cmds.root(), "release", "Developer tools for publishing signed QOVA updates (keygen, sign, build)");

  cmds.add(group, "keygen", "Generate an ed25519 signing keypair for releases", {},
           [](const std::vector<std::string>&) -> Status {
             // The pair is only printed, and no file is written, so the private key is lost unless
             // the user stores it from this output.
             auto kp = sig::GenerateKeypair();
             if (!kp) return std::unexpected(kp.error());
             std::cout << "Public key — bake into builds:\n"
                       << "  cmake -DQOVA_MANIFEST_PUBLIC_KEY=" << kp->publicKey << "\n\n"
                       << "Private key — KEEP SECRET (store as a CI secret; signs manifest + releases):\n"
                       << "  " << kp->privateKey << "\n";
             return {};
           });

  struct SignFlags {
    std::string key, keyFile;
  };
  auto sf = std::make_shared<SignFlags>();
  CLI::App* sign = cmds.add(
      group, "sign <file>", "Sign a file (manifest or release binary) -> writes <file>.sig", {},
      [sf](const std::vector<std::string>& args) -> Status {
        std::string key = sf->key;
        // A key file replaces a key given directly. Trimming removes the newline that editors
        // usually leave at the end.
        if (!sf->keyFile.empty()) {
          auto text = readFile(sf->keyFile);
          if (!text) return std::unexpected(text.error());
          key = std::string(trimSpace(*text));
        }
        // Tested after the file is read, so it catches a file of only white space as well as a
        // call with neither flag.
        if (key.empty()) return fail("provide the private key via --key or --key-file");
        auto data = readFile(args[0]);
        if (!data) return std::unexpected(data.error());
        // The suffix is added to the whole name: "manifest.json" gives "manifest.json.sig" in the
        // same folder.
        std::string sigPath = args[0] + ".sig";
        if (auto st = signInto(sigPath, *data, key); !st) return st;
        std::cout << fmt::format("Signed {} -> {}\n", args[0], sigPath);
        return {};
      },
      ArgRule::exact(1));
  sign->add_option("--key", sf->key, "base64 ed25519 private key");
  sign->add_option("--key-file", sf->keyFile, "file containing the base64 private key");

  // Shared by the options, the flag check and the action, all of which outlive this function.
  auto bf = std::make_shared<BuildFlags>();
  CLI::App* build = cmds.add(
      group, "build --version <v> --key-file <priv> [--out dist] [--base-url \u2026] [--targets os/arch,\u2026]",
      "Cross-compile + sign a release (binaries + latest.json + signed manifest) into dist/", {},
      [bf](const std::vector<std::string>&) { return runReleaseBuild(*bf); }, ArgRule::none());
  // Commands::run calls this after parsing and before the action. It also catches "--version=",
  // which the preprocessing turns into an empty value that the parser accepts.
  cmds.flagCheck(build, [bf](const std::vector<std::string>&) -> Status {
    if (bf->version.empty()) return fail("--version is required");
    return {};
  });
  build->add_option("--version", bf->version, "release version, e.g. 1.0.0");
  // A missing key file is reported by the parser itself, so that error comes before the version
  // check.
  build->add_option("--key-file", bf->keyFile, "file with the base64 ed25519 private key")->required();
  build->add_option("--out", bf->out, "output directory");
  build->add_option("--base-url", bf->baseUrl, "base URL for manifest/releases/binaries");
  build->add_option("--targets", bf->targets, "comma-separated os/arch list");
  build->add_option("--manifest", bf->manifest, "manifest to publish");
  build->add_option("--legal-dir", bf->legalDir,
                    "repo legal bundle (component license texts, trademarks) to ship in dist/legal");
  build->add_option("--telemetry-url", bf->telemetryUrl,
                    "bake the OPT-IN telemetry collector endpoint (empty = telemetry disabled in the build)");
}

void addSelfUpdateCmd(Commands& cmds) {
  auto force = std::make_shared<bool>(false);
  CLI::App* cmd = cmds.add(&cmds.root(), "self-update", "Update the qova binary itself to the latest signed release",
                           "Downloads the latest qova release for this OS/arch from the QOVA release\n"
                           "server, verifies its signature (against the build-time public key) and\n"
                           "SHA-256, and atomically replaces the running binary. Restart the daemon\n"
                           "afterwards to run the new version.",
                           [force](const std::vector<std::string>&) -> Status {
                             // The build information supplies the address and the key, so neither
                             // can be changed on the command line. The function that finds the
                             // executable is handed over uncalled.
                             SelfUpdateSettings s{.version = std::string(buildinfo::Version),
                                                  .releaseUrl = std::string(buildinfo::ReleaseURL),
                                                  .publicKey = std::string(buildinfo::ManifestPublicKey),
                                                  .platform = fmt::format("{}/{}", platform::kOS, platform::kArch),
                                                  .locateExe = platform::executablePath};
                             return runSelfUpdate(s, *force, std::cout);
                           });
  cmd->add_flag("--force", *force, "reinstall even if already on the latest version");
}

}  // namespace qova::cli
