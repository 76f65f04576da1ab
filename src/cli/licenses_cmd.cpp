// `qova licenses` (aliases legal, license): prints one of the legal texts
// embedded in the executable, byte for byte.
#include <iostream>
#include <memory>

#include "cli/command.h"
#include "legal/legal.h"

namespace qova::cli {

// Registers a root command whose action writes one embedded text to standard output and adds
// nothing to it, not even a closing newline. Parsing fills a small flag struct that the action
// reads when it runs later.
void addLicensesCmd(Commands& cmds) {
  struct Flags {
    bool thirdParty = false;
    bool components = false;
  };
  // The options bind to these members by reference and the action runs after this function has
  // returned, so a local struct would dangle. The copy captured by the action keeps it alive.
  auto f = std::make_shared<Flags>();
  CLI::App* cmd =
      cmds.add(&cmds.root(), "licenses", "Show the EULA, third-party notices, and bundled-component licenses",
               "Without a flag: the end-user licence agreement.\n"
               "--third-party: the notices of the open-source libraries linked into (or loaded by) this executable.\n"
               "--components:  the licences of the managed stack components, with the GPL source offer.",
               [f](const std::vector<std::string>&) -> Status {
                 // --third-party wins when both are given.
                 std::string_view text = f->thirdParty   ? legal::thirdPartyNotices()
                                         : f->components ? legal::componentLicenses()
                                                         : legal::eula();
                 // Flushed at once, before the action reports success.
                 std::cout << text << std::flush;
                 return {};
               });
  cmd->alias("legal");
  cmd->alias("license");
  cmd->add_flag("--third-party", f->thirdParty, "show notices for the open-source libraries linked into this binary");
  cmd->add_flag("--components", f->components, "show bundled-component licenses + GPL source offer");
}

}  // namespace qova::cli
