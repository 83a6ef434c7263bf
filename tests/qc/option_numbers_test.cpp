// Numbers on the command lines of stratabuild, the single-marker programs,
// the pair scans and windowexport: a value that does not parse or does not
// fit its 32-bit field refuses the run; range rules apply to the rest.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "association/single_marker_options.h"
#include "export/window.h"
#include "pairscan/driver.h"
#include "qc/strata_build.h"

namespace gwas {
namespace {

using Handler = std::function<bool(common::ProgramContext&, int, const char*)>;

// Parses into a StrataOptions that dies with the call, so a test sees just the returned bool and
// whatever the option stores in ctx.settings. The three adapters below discard their local state
// in the same way.
Handler strata() {
  return [](common::ProgramContext& ctx, int letter, const char* arg) {
    qc::StrataOptions o;
    return qc::apply_strata_option(ctx, o, letter, arg);
  };
}
Handler single_marker() {
  return [](common::ProgramContext& ctx, int letter, const char* arg) {
    bool merge = false;
    return association::take_single_marker_option(ctx, merge, letter, arg);
  };
}
Handler pair_scan() {
  return [](common::ProgramContext& ctx, int letter, const char* arg) {
    pairscan::PairScanOptions o;
    return pairscan::take_pair_scan_option(ctx, o, letter, arg);
  };
}
Handler window() {
  return [](common::ProgramContext& ctx, int letter, const char* arg) {
    exporting::WindowOptions o;
    return exporting::apply_window_option(ctx, o, letter, arg);
  };
}

TEST(OptionNumbers, RefusedWhenTheyDoNotParseOrFit) {
  struct Case {
    const char* program;
    Handler handler;
    int letter;
    const char* text;
  };
  // Several texts begin with a usable number, such as "1x", "0.95.1" and "100kb", so a parser that
  // stops at the first bad character would accept them. "nan" and "inf" are valid input to strtod,
  // yet must be refused too. 2147483648 is one more than a signed 32-bit integer can hold.
  const Case cases[] = {
      {"stratabuild nperm", strata(), 'p', "99999999999"},
      {"stratabuild nperm", strata(), 'p', "NaN"},
      {"stratabuild covar-number", strata(), 'n', "1x"},
      {"ci", single_marker(), 'c', "nan"},
      {"ci", single_marker(), 'c', "0.95.1"},
      {"pair nperm", pair_scan(), 'P', "99999999999"},
      {"pair nperm", pair_scan(), 'P', "1e4"},
      {"epi_alpha1", pair_scan(), 'e', "inf"},
      {"epi_alpha2", pair_scan(), 'f', "0.05abc"},
      {"pair mode", pair_scan(), 'M', "3x"},
      {"ld-window", window(), 'n', "2147483648"},
      {"ld-window-kb", window(), 'w', "100kb"},
  };
  for (const Case& c : cases) {
    // A new context for each case keeps a value stored by one handler from reaching the next.
    common::ProgramContext ctx;
    common::init_run_settings(ctx.settings);
    EXPECT_FALSE(c.handler(ctx, c.letter, c.text)) << c.program << " " << c.text;
  }
}

TEST(OptionNumbers, RangeRulesStayForNumbersThatParse) {
  common::ProgramContext ctx;
  common::init_run_settings(ctx.settings);
  // All steps below share this one context, so order matters: each expectation sees what earlier
  // calls stored.
  auto& s = ctx.settings;
  ASSERT_TRUE(single_marker()(ctx, 'c', "0.3"));  // outside [0.5, 1]: ignored
  EXPECT_EQ(s.ci, 0.95);
  // Exact comparison works because the text and the literal 0.9 round to the same double.
  ASSERT_TRUE(single_marker()(ctx, 'c', "0.9"));
  EXPECT_EQ(s.ci, 0.9);
  ASSERT_TRUE(pair_scan()(ctx, 'e', "1.5"));  // outside (0, 1]: the default
  EXPECT_EQ(s.epi_alpha1, 0.01);
  ASSERT_TRUE(pair_scan()(ctx, 'e', "0.2"));
  EXPECT_EQ(s.epi_alpha1, 0.2);
  ASSERT_TRUE(pair_scan()(ctx, 'P', "0"));
  EXPECT_EQ(s.nperm, 10000);
  ASSERT_TRUE(strata()(ctx, 'p', "-5"));
  EXPECT_EQ(s.nperm, 10000);
  // The largest int32_t is still accepted. It replaces the 10000 checked above, so it has to
  // follow those checks.
  ASSERT_TRUE(strata()(ctx, 'p', "2147483647"));
  EXPECT_EQ(s.nperm, 2147483647);
  ASSERT_TRUE(window()(ctx, 'n', "-4"));  // not positive: the count window stays off
  EXPECT_EQ(s.ld_window, 10);
}

}  // namespace
}  // namespace gwas
