// `qova version`: the build information, as text or JSON.
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "cli/command.h"

namespace qova::cli {
namespace {

// JSON as the program writes it: two-space indent, and "<", ">", "&"
// escaped so the text is safe to embed in HTML.
std::string jsonText(const nlohmann::ordered_json& j) {
  std::string s = j.dump(2);
  s = replaceAll(std::move(s), "<", "\\u003c");
  s = replaceAll(std::move(s), ">", "\\u003e");
  s = replaceAll(std::move(s), "&", "\\u0026");
  return s + "\n";
}

}  // namespace

void addVersionCmd(Commands& cmds) {
  auto json = std::make_shared<bool>(false);
  CLI::App* cmd =
      cmds.add(&cmds.root(), "version", "Print version and build information", {},
               [json](const std::vector<std::string>&) -> Status {
                 buildinfo::Info info = buildinfo::Get();
                 if (*json) {
                   nlohmann::ordered_json j;
                   buildinfo::to_json(j, info);
                   std::cout << jsonText(j) << std::flush;
                   if (!std::cout) return fail("write version: standard output failed");
                   return {};
                 }
                 std::cout << fmt::format("QOVA Dezuv {} (commit {}, built {})\n", info.version, info.commit, info.date)
                           << fmt::format("{} {}/{}\n", info.toolchain, info.os, info.arch)
                           << "Licenses & notices: qova licenses [--third-party|--components]\n";
                 return {};
               });
  cmd->add_flag("--json", *json, "output as JSON");
}

}  // namespace qova::cli
