// A fresh store in a temporary folder, with a clock the test can set.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "store/store.h"
#include "testsupport.h"

namespace qova::store::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (dir / "qova.db").string();
    auto opened = Store::Open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
    store->setClock([this] { return now; });
  }

  qova::testing::TempDir dir;
  std::string path;
  std::unique_ptr<Store> store;
  // 2026-12-14T17:36:12Z
  SystemTime now = SystemTime(std::chrono::seconds(1797269772));
};

}  // namespace qova::store::testing
