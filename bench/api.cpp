// The API server under load: a program that serves the real route table,
// gate and transport with canned operations, for bench/api.sh to drive with
// wrk beside nginx. Usage: bench_api PORT; prints "ready <token>" once it
// listens, then serves until its standard input closes.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

#include "api/api.h"
#include "api/gate.h"
#include "api/server.h"
#include "auth/service.h"
#include "base/random.h"
#include "store/store.h"
#include "canned_api.h"

using namespace qova;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_api PORT\n");
    return 2;
  }
  auto dir = std::filesystem::temp_directory_path() / ("qova-api-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = store::Store::Open((dir / "qova.db").string());
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  std::string token = randomHexChars(64).value();
  std::shared_ptr<auth::Service> auth = auth::New(**store, token);

  api::Deps deps = bench::cannedDeps(auth);
  auto router = std::make_shared<api::Router>();
  api::Register(*router, deps);
  api::Server server(api::RequireAuth(api::routeHandler(router), auth));
  auto port = server.bind("127.0.0.1:" + std::string(argv[1]));
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.serve(); });
  std::printf("ready %s\n", token.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)server.shutdown(std::chrono::seconds(5));
  serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}
