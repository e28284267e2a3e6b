// A test fixture whose tests share one tiny model written once per suite.
#pragma once

#include <gtest/gtest.h>

#include "testbed/tiny_model/tiny_model.hpp"

namespace corvane_node::testing {

// A suite whose tests share one tiny model (byte-level BPE, seed 1), written once per suite.
class TinyModelSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new testbed::tiny_model::TempModel(
        testbed::tiny_model::TempModel::create(
            {.seed = 1, .tokenizer = testbed::tiny_model::Tokenizer::bpe})
            .value());
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }

  static inline testbed::tiny_model::TempModel* model_ = nullptr;
};

}  // namespace corvane_node::testing
