// The pure parts of the service facility, shared by both implementations.
#include <fmt/format.h>

#include "platform/service.h"

namespace qova::platform {

std::string serviceExistsText(std::string_view name) { return fmt::format("service {} already exists", name); }

std::string serviceNotInstalledText(std::string_view name) { return fmt::format("service {} is not installed", name); }

Service::Service(ServiceDefinition def, ServiceOptions options) : def_(std::move(def)), options_(std::move(options)) {}

Status Service::restart() {
  if (auto st = Stop(); !st) return st;
  return Start();
}

std::string systemdQuote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

// The soft limit on open files that programs expect (select() takes no
// higher descriptor); the service raises its own, never its children's.
constexpr size_t kUsualSoftOpenFiles = 1024;

// Unit settings are one line each: a line break inside a value would start
// a new setting, so it is written as a blank.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// "%" starts a systemd specifier in most settings.
std::string noSpecifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

std::string systemdUnit(const ServiceDefinition& def) {
  std::string exec = systemdQuote(def.executable);
  for (const auto& arg : def.arguments) exec += " " + systemdQuote(arg);
  std::string description = def.Description.empty() ? def.displayName : def.Description;
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + noSpecifiers(oneLine(description)) + "\n";
  unit += "After=network-online.target\n";
  unit += "Wants=network-online.target\n";
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + exec + "\n";
  if (!def.workingDirectory.empty()) {
    unit += "WorkingDirectory=" + noSpecifiers(oneLine(def.workingDirectory)) + "\n";
  }
  if (def.openFiles > 0) unit += fmt::format("LimitNOFILE={}:{}\n", kUsualSoftOpenFiles, def.openFiles);
  unit += "KillMode=mixed\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

}  // namespace qova::platform
