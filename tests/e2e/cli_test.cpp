/*
 * Runs the encoder with three help arguments, checking for status 255 and the usage line in its
 * error stream.
 */
#include <gtest/gtest.h>

#include "runner.h"

namespace {

TEST(CommandLine, HelpPrintsUsageAndEndsWithMinusOne) {
  e2e::Scratch s("help");
  for (const char *arg : {"-h", "-help", "-hx"}) {
    auto r = s.encoder({arg});
    EXPECT_EQ(r.status, 255) << arg;
    EXPECT_NE(r.err.find("quelvo [-h] [-d defenc.cfg]"), std::string::npos) << arg;
  }
}

} // namespace
