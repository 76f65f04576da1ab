// The pure parts of the service facility, shared by both implementations.
#include <fmt/format.h>

#include "platform/service.h"

namespace qova::platform {

std::string service_exists_text(std::string_view name) { return fmt::format("service {} already exists", name); }

std::string service_not_installed_text(std::string_view name) {
  return fmt::format("service {} is not installed", name);
}

Service::Service(ServiceDefinition def, ServiceOptions options)
    : def_(std::move(def)), options_(std::move(options)) {}

Status Service::Restart() {
  if (auto st = Stop(); !st) return st;
  return Start();
}

std::string systemd_quote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

// Unit settings are one line each: a line break inside a value would start
// a new setting, so it is written as a blank.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// "%" starts a systemd specifier in most settings.
std::string no_specifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

std::string systemd_unit(const ServiceDefinition& def) {
  std::string exec = systemd_quote(def.Executable);
  for (const auto& arg : def.Arguments) exec += " " + systemd_quote(arg);
  std::string description = def.Description.empty() ? def.DisplayName : def.Description;
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + no_specifiers(one_line(description)) + "\n";
  unit += "After=network-online.target\n";
  unit += "Wants=network-online.target\n";
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + exec + "\n";
  if (!def.WorkingDirectory.empty()) {
    unit += "WorkingDirectory=" + no_specifiers(one_line(def.WorkingDirectory)) + "\n";
  }
  unit += "KillMode=mixed\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

}  // namespace qova::platform
