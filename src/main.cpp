#include <clocale>
#include <cstdlib>

#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  // libarchive needs a UTF-8 character type to handle non-ASCII entry names.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  CLI::App app{"QOVA Dezuv — all-in-one web server manager (Nginx, Apache, PHP, PostgreSQL).", "qova"};
  std::string home;
  bool verbose = false;
  app.add_option("--home", home, "home directory of the installation (default: QOVA_HOME or the system location)");
  app.add_flag("-v,--verbose", verbose, "debug logging");
  CLI11_PARSE(app, argc, argv);
  std::puts(app.help().c_str());
  return EXIT_SUCCESS;
}
