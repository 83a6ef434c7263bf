/*
 * Builds the option table of the single-marker programs and applies parsed options to the run
 * settings, one letter at a time. The two functions meet only through the letters: one listed in
 * the table but lacking a case in the switch is accepted without effect here, as are n and o,
 * which carry an OptionRole instead.
 */
#include "association/single_marker_options.h"

#include "common/option_values.h"

namespace gwas::association {

std::vector<common::ProgramOption> single_marker_options(bool perm_counted, bool with_ci) {
  using common::OptionRole;
  std::vector<common::ProgramOption> options = {
      {"bmap", 1, 'm', true},
      {"samples", 1, 's', true},
      {"sped", 1, 'p', true},
      {"id", 1, 'i', true},
      {"rdir", 1, 'r', true},
      {"ldir", 1, 'l', true},
      {"perm", 1, 'P', perm_counted},
      {"merge", 2, 'M', false},
      {"missed-rank", 1, 'n', false, OptionRole::MissedRank},
      {"missed-procs", 1, 'o', false, OptionRole::MissedProcs},
      {"sort-by", 1, 'S', false},
  };
  if (with_ci) options.push_back({"ci", 1, 'c', false});
  return options;
}

bool take_single_marker_option(common::ProgramContext& ctx, bool& merge, int letter, const char* arg) {
  using common::take_text_option;
  auto& s = ctx.settings;
  switch (letter) {
    case 'm': return take_text_option(s.bmap, arg);
    case 's': return take_text_option(s.samples, arg);
    case 'p': return take_text_option(s.sped, arg);
    case 'i': return take_text_option(s.id, arg);
    case 'r': return take_text_option(s.rdir, arg);
    case 'l': return take_text_option(s.ldir, arg);
    case 'P': return take_text_option(s.perm, arg);
    // Only ever raised here, so the caller's flag must start out false.
    case 'M': merge = true; return true;
    case 'c': {
      // Levels outside [0.5, 1] keep the default interval.
      const auto ci = common::parse_real_option(arg);
      // Only text that does not parse is refused; 0.3 parses, so it returns true and changes
      // nothing.
      if (!ci) return false;
      if (*ci >= 0.5 && *ci <= 1.0) s.ci = *ci;
      return true;
    }
    case 'S':
      // An empty column name keeps the default.
      if (arg == nullptr || arg[0] == '\0') return true;
      return take_text_option(s.sort_by, arg);
    default: return true;
  }
}

}  // namespace gwas::association
