// Writes the per-rank inputs of the pair merges (pairjoinlinear,
// pairjoinlogit, pairjoinratio) from the work files of a pair scan, in the
// layouts the merges read. No program of the suite writes these files; a
// cluster site has its own producer, and this one lets the demo and the
// pipeline test run the merges on a real scan:
//
//   make_pair_ranks scan --rdir DIR --scan-id ID --join-id JID --epi_alpha1 A [--with-coefficient]
//     after pair-scan mode 1, before mode 2 consumes them: reads every rank's
//     <DIR><ID>_<r>.epi.raw.dat and writes <DIR><JID>_<r>_epi.dat (the pairs
//     whose statistic reaches the two-sided level A, the pairs mode 2 keeps:
//     "s1,s2,x,z" with the interaction coefficient as x when
//     --with-coefficient is given, else "s1,s2,z") and <DIR><JID>_<r>_bepi.dat
//     (per marker of the rank: "snp,n_sig,n_tot,stat,partner", the pairs
//     reaching A, the pairs tested and the best statistic with its partner).
//
//   make_pair_ranks perm --rdir DIR --scan-id ID --join-id JID --bmap MAP
//     after pair-scan mode 4, before mode 5 consumes them: copies every rank's
//     <DIR><ID>_<r>.repi.dat to <DIR><JID>_<r>.repi.dat and writes
//     <DIR><JID>_<r>.rbepi.dat: the process count, the permutations the rank
//     ran, then one count per marker 0..M-1 of the run's map MAP (its first
//     32-bit value is M). The count of a marker is that
//     of its strongest pair in <DIR><JID>.epi.dat (the plain merge's pair
//     file): the permutations of the rank in which that pair's statistic
//     exceeded its observed one. A marker without a pair there counts every
//     permutation of the rank, so its ratio is 1.
//
// Exit status 0 on success, 1 on a usage or file error (with a message).

#include <getopt.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Options {
  std::string command, rdir, scan_id, join_id;
  double alpha = -1.0;
  bool with_coefficient = false;
  long markers = 0;
  std::string bmap;
};

struct RawPair {
  int32_t first, second;
  double z, coefficient;
};

int32_t get_i32(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
double get_f64(const unsigned char* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string rank_name(const Options& o, const std::string& id, int r, const char* suffix) {
  return o.rdir + id + "_" + std::to_string(r) + suffix;
}

// Two-sided normal quantile: the z with 2 (1 - Phi(z)) = alpha, by bisection.
double two_sided_z(double alpha) {
  double lo = 0.0, hi = 40.0;
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    (std::erfc(mid / std::sqrt(2.0)) > alpha ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

std::string real_text(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "make_pair_ranks: %s\n", what.c_str());
  return 1;
}

int run_scan(const Options& o) {
  if (!(o.alpha > 0.0 && o.alpha <= 1.0)) return fail("scan needs --epi_alpha1 in (0, 1]");
  const double zcrit = two_sided_z(o.alpha);
  int procs = -1;
  for (int r = 0; procs < 0 || r < procs; ++r) {
    const std::string path = rank_name(o, o.scan_id, r, ".epi.raw.dat");
    const auto bytes = read_file(path);
    if (!bytes || bytes->size() < 8) return fail("cannot read " + path);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
    const int32_t file_procs = get_i32(p);
    const int32_t n = get_i32(p + 4);
    if (procs < 0) procs = file_procs;
    if (file_procs != procs || procs < 1 || n < 0 || bytes->size() != 8 + 24 * static_cast<std::size_t>(n))
      return fail(path + " is not a raw pair file of this scan");
    std::string epi = std::to_string(procs) + "\n";
    struct Summary {
      int n_sig = 0, n_tot = 0;
      double best = -1.0;
      int partner = -1;
    };
    std::map<int32_t, Summary> per_marker;
    for (int32_t k = 0; k < n; ++k) {
      const unsigned char* q = p + 8 + 24 * static_cast<std::size_t>(k);
      const RawPair pair{get_i32(q), get_i32(q + 4), get_f64(q + 8), get_f64(q + 16)};
      const bool significant = pair.z >= zcrit;
      if (significant) {
        epi += std::to_string(pair.first) + "," + std::to_string(pair.second) + ",";
        if (o.with_coefficient) epi += real_text(pair.coefficient) + ",";
        epi += real_text(pair.z) + "\n";
      }
      for (const auto& [self, other] : {std::pair{pair.first, pair.second}, std::pair{pair.second, pair.first}}) {
        Summary& s = per_marker[self];
        s.n_tot += 1;
        s.n_sig += significant;
        if (pair.z > s.best) {
          s.best = pair.z;
          s.partner = other;
        }
      }
    }
    std::string bepi;
    for (const auto& [marker, s] : per_marker)
      bepi += std::to_string(marker) + "," + std::to_string(s.n_sig) + "," + std::to_string(s.n_tot) + "," +
              real_text(s.best) + "," + std::to_string(s.partner) + "\n";
    if (!write_file(rank_name(o, o.join_id, r, "_epi.dat"), epi) ||
        !write_file(rank_name(o, o.join_id, r, "_bepi.dat"), bepi))
      return fail("cannot write the rank files of " + o.join_id);
  }
  return 0;
}

int run_perm(Options o) {
  const auto map = o.bmap.empty() ? std::nullopt : read_file(o.bmap);
  if (!map || map->size() < 4) return fail("perm needs the run's marker map (--bmap)");
  o.markers = get_i32(reinterpret_cast<const unsigned char*>(map->data()));
  if (o.markers < 1) return fail(o.bmap + " holds no marker");
  // The strongest pair of each marker in the plain merge's pair file.
  const std::string epi_path = o.rdir + o.join_id + ".epi.dat";
  const auto epi = read_file(epi_path);
  if (!epi || epi->size() < 4) return fail("cannot read " + epi_path);
  const auto* e = reinterpret_cast<const unsigned char*>(epi->data());
  const int32_t k_count = get_i32(e);
  if (k_count < 0 || epi->size() < 4 + 40 * static_cast<std::size_t>(k_count)) return fail(epi_path + " is short");
  std::vector<double> best(static_cast<std::size_t>(o.markers), -1.0);
  std::vector<std::pair<int32_t, int32_t>> best_pair(static_cast<std::size_t>(o.markers), {-1, -1});
  for (int32_t k = 0; k < k_count; ++k) {
    const unsigned char* q = e + 4 + 40 * static_cast<std::size_t>(k);
    const int32_t a = get_i32(q), b = get_i32(q + 4);
    const double z = get_f64(q + 8);
    for (int32_t m : {a, b}) {
      if (m < 0 || m >= o.markers) return fail(epi_path + " names a marker outside the map");
      if (z > best[static_cast<std::size_t>(m)]) {
        best[static_cast<std::size_t>(m)] = z;
        best_pair[static_cast<std::size_t>(m)] = {a, b};
      }
    }
  }
  int procs = -1;
  for (int r = 0; procs < 0 || r < procs; ++r) {
    const std::string path = rank_name(o, o.scan_id, r, ".repi.dat");
    const auto text = read_file(path);
    if (!text) return fail("cannot read " + path);
    std::istringstream in(*text);
    std::string line;
    int file_procs = 0, permutations = 0;
    if (!std::getline(in, line) || (file_procs = std::atoi(line.c_str())) < 1) return fail(path + " has no count");
    if (!std::getline(in, line)) return fail(path + " has no permutation count");
    permutations = std::atoi(line.c_str());
    if (procs < 0) procs = file_procs;
    if (file_procs != procs) return fail(path + " belongs to another run");
    std::map<std::pair<int32_t, int32_t>, int> exceed;
    while (std::getline(in, line)) {
      int a = 0, b = 0, count = 0;
      if (std::sscanf(line.c_str(), "%d,%d,%d", &a, &b, &count) == 3) exceed[{a, b}] = count;
    }
    std::string rbepi = std::to_string(procs) + "\n" + std::to_string(permutations) + "\n";
    for (long m = 0; m < o.markers; ++m) {
      const auto it = exceed.find(best_pair[static_cast<std::size_t>(m)]);
      rbepi += std::to_string(it == exceed.end() ? permutations : it->second) + "\n";
    }
    if (!write_file(rank_name(o, o.join_id, r, ".repi.dat"), *text) ||
        !write_file(rank_name(o, o.join_id, r, ".rbepi.dat"), rbepi))
      return fail("cannot write the rank files of " + o.join_id);
  }
  return 0;
}

bool parse(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.command = argv[1];
  static const option table[] = {
      {"rdir", required_argument, nullptr, 'r'},
      {"scan-id", required_argument, nullptr, 's'},
      {"join-id", required_argument, nullptr, 'j'},
      {"epi_alpha1", required_argument, nullptr, 'e'},
      {"with-coefficient", no_argument, nullptr, 'c'},
      {"bmap", required_argument, nullptr, 'm'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 2;
  int c;
  while ((c = getopt_long(argc, argv, "", table, nullptr)) != -1) {
    switch (c) {
      case 'r': o.rdir = optarg; break;
      case 's': o.scan_id = optarg; break;
      case 'j': o.join_id = optarg; break;
      case 'e': o.alpha = std::atof(optarg); break;
      case 'c': o.with_coefficient = true; break;
      case 'm': o.bmap = optarg; break;
      default: return false;
    }
  }
  return optind == argc && !o.rdir.empty() && !o.scan_id.empty() && !o.join_id.empty() &&
         (o.command == "scan" || o.command == "perm");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: make_pair_ranks scan --rdir DIR --scan-id ID --join-id JID --epi_alpha1 A [--with-coefficient]\n"
                 "       make_pair_ranks perm --rdir DIR --scan-id ID --join-id JID --bmap MAP\n");
    return 1;
  }
  return o.command == "scan" ? run_scan(o) : run_perm(o);
}
