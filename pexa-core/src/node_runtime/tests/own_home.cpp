// Node runs keep their compile cache and its key in the data folder. Every test of this program runs
// with a temporary home folder of its own, so that even a direct run of the program never writes
// into the home folder of whoever runs it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "common/testing/temp_dir.hpp"

namespace {

class OwnHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<pexa::testing::TempDir>("pexa-test-home");
    ASSERT_TRUE(home_->ok());
    ::setenv("HOME", home_->path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<pexa::testing::TempDir> home_;
};

[[maybe_unused]] ::testing::Environment* const kOwnHome = ::testing::AddGlobalTestEnvironment(new OwnHome);

}  // namespace
