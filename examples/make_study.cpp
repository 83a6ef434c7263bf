// Writes a small but realistic case/control study as PED + MAP text, its
// phenotype file and a list of what was planted in it:
//
//   make_study [--persons N] [--markers M] [--seed S] [--out PREFIX] [--no-header]
//              [--cc-interaction] [--no-effects]
//
// Outputs PREFIX.ped, PREFIX.map, PREFIX.phe and PREFIX.truth.txt. The
// phenotype file has a header for genoqc's pheno-name; --no-header leaves
// it out for mpheno (without pheno-name a header would be read as data). The same
// options give the same bytes on every machine: the generator draws only
// from std::mt19937 and builds its own uniform and normal variates (the
// standard library's distributions differ between implementations).
//
// --cc-interaction plants one more pair of markers that act on the
// case/control trait only together (for the logistic and odds-ratio pair
// scans); it draws from a stream of its own, so everything else of the
// study stays as it is without the option. --no-effects keeps every draw
// and the list of planted markers but gives the traits no genetic effect:
// a study in which nothing is there to find.

#include <getopt.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kChrX = 23;
constexpr int kChrY = 24;
constexpr int kChrMT = 25;  // index in our own chromosome list, not a map code

struct Options {
  long persons = 500;
  long markers = 5000;
  uint32_t seed = 20240607;
  std::string out = "study";
  bool header = true;
  bool cc_interaction = false;
  bool effects = true;
};

class Draws {
 public:
  explicit Draws(uint32_t seed) : mt_(seed) {}
  // Uniform in [0, 1) with 53 random bits.
  double uniform() {
    const uint64_t a = mt_() >> 5;
    const uint64_t b = mt_() >> 6;
    return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) / 9007199254740992.0;
  }
  // Uniform integer in [0, n).
  long below(long n) {
    const long k = static_cast<long>(uniform() * static_cast<double>(n));
    return k < n ? k : n - 1;
  }
  bool chance(double p) { return uniform() < p; }
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u = 0.0;
    while (u <= 0.0) u = uniform();
    const double v = uniform();
    const double r = std::sqrt(-2.0 * std::log(u));
    spare_ = r * std::sin(2.0 * std::numbers::pi * v);
    has_spare_ = true;
    return r * std::cos(2.0 * std::numbers::pi * v);
  }

 private:
  std::mt19937 mt_;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

// Chromosomes 1-22, X, Y, MT with their map texts and lengths in base pairs.
struct Chromosome {
  const char* text;
  int64_t length;
};
constexpr std::array<Chromosome, 26> kChromosomes = {{
    {"", 0},
    {"1", 248956422}, {"2", 242193529}, {"3", 198295559}, {"4", 190214555},
    {"5", 181538259}, {"6", 170805979}, {"7", 159345973}, {"8", 145138636},
    {"9", 138394717}, {"10", 133797422}, {"11", 135086622}, {"12", 133275309},
    {"13", 114364328}, {"14", 107043718}, {"15", 101991189}, {"16", 90338345},
    {"17", 83257441}, {"18", 80373285}, {"19", 58617616}, {"20", 64444167},
    {"21", 46709983}, {"22", 50818468}, {"X", 156040895}, {"Y", 57227415},
    {"MT", 16569},
}};

struct Marker {
  int chromosome;  // 1..25 in kChromosomes
  int64_t position;
  std::string name;
  char allele[2];       // allele[0] is the minor one
  double minor_freq;
  double inbreeding;    // > 0 for the markers drawn out of Hardy-Weinberg
};

// A person's two allele indices per marker (0 minor, 1 major); a haploid
// call repeats its one allele, and 2 marks an absent call.
constexpr uint8_t kNoCall = 2;

struct Person {
  std::string family, id, father, mother;
  bool male = false;
  int father_index = -1, mother_index = -1;
  std::vector<uint8_t> a, b;
};

bool parse_count(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

bool parse_options(int argc, char** argv, Options& opt) {
  static const option table[] = {
      {"persons", required_argument, nullptr, 'n'},
      {"markers", required_argument, nullptr, 'm'},
      {"seed", required_argument, nullptr, 's'},
      {"out", required_argument, nullptr, 'o'},
      {"no-header", no_argument, nullptr, 'h'},
      {"cc-interaction", no_argument, nullptr, 'c'},
      {"no-effects", no_argument, nullptr, 'z'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  long v = 0;
  while ((c = getopt_long(argc, argv, "", table, nullptr)) != -1) {
    switch (c) {
      case 'n':
        if (!parse_count(optarg, 60, 1000000, opt.persons)) return false;
        break;
      case 'm':
        if (!parse_count(optarg, 60, 5000000, opt.markers)) return false;
        break;
      case 's':
        if (!parse_count(optarg, 0, 4294967295L, v)) return false;
        opt.seed = static_cast<uint32_t>(v);
        break;
      case 'o':
        if (optarg[0] == '\0') return false;
        opt.out = optarg;
        break;
      case 'h':
        opt.header = false;
        break;
      case 'c':
        opt.cc_interaction = true;
        break;
      case 'z':
        opt.effects = false;
        break;
      default:
        return false;
    }
  }
  return optind == argc;
}

// Markers per chromosome: a few on Y and MT, the rest by length (largest
// remainder), at least one everywhere.
std::vector<long> markers_per_chromosome(long total) {
  std::vector<long> count(kChromosomes.size(), 0);
  count[kChrMT] = std::max(1L, total / 400);
  count[kChrY] = std::max(1L, total / 300);
  long rest = total - count[kChrMT] - count[kChrY];
  double length_sum = 0.0;
  for (int c = 1; c <= kChrX; ++c) length_sum += static_cast<double>(kChromosomes[c].length);
  std::vector<std::pair<double, int>> remainders;
  long given = 0;
  for (int c = 1; c <= kChrX; ++c) {
    const double share = static_cast<double>(rest) * static_cast<double>(kChromosomes[c].length) / length_sum;
    count[c] = std::max(1L, static_cast<long>(share));
    given += count[c];
    remainders.push_back({share - std::floor(share), c});
  }
  std::sort(remainders.begin(), remainders.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  for (std::size_t k = 0; given < rest; k = (k + 1) % remainders.size(), ++given) ++count[remainders[k].second];
  for (int c = kChrX; given > rest; c = c > 1 ? c - 1 : kChrX) {
    if (count[c] > 1) {
      --count[c];
      --given;
    }
  }
  return count;
}

std::vector<Marker> make_markers(const Options& opt, Draws& rng) {
  static const char kBases[] = "ACGT";
  std::vector<Marker> markers;
  markers.reserve(static_cast<std::size_t>(opt.markers));
  const std::vector<long> count = markers_per_chromosome(opt.markers);
  long rs = 1000000;
  for (int c = 1; c <= kChrMT; ++c) {
    const int64_t step = std::max<int64_t>(1, kChromosomes[c].length / std::max(1L, count[c]));
    for (long k = 0; k < count[c]; ++k) {
      Marker m;
      m.chromosome = c;
      m.position = 1 + k * step + rng.below(std::max<int64_t>(1, step - 1));
      rs += 1 + rng.below(60);
      m.name = "rs" + std::to_string(rs);
      const long first = rng.below(4);
      const long second = (first + 1 + rng.below(3)) % 4;
      m.allele[0] = kBases[first];
      m.allele[1] = kBases[second];
      // More rare variants than common ones, between 1% and 50%.
      const double u = rng.uniform();
      m.minor_freq = 0.01 + 0.49 * u * u;
      m.inbreeding = 0.0;
      markers.push_back(m);
    }
  }
  return markers;
}

struct Plan {
  std::vector<int> case_control;  // allelic effects on the case/control trait
  std::vector<int> main_effects;  // additive effects on the quantitative trait
  std::array<int, 2> interaction{};  // one pair acting only together
  std::array<int, 2> cc_interaction{-1, -1};  // the same on the case/control trait
  std::vector<int> hwe_departures;
  std::vector<int> many_missing;  // persons with many absent calls
};

// Planted markers sit on autosomes, spread over the genome, with common
// minor alleles so that a study of a few hundred persons sees them.
Plan make_plan(std::vector<Marker>& markers, long persons, Draws& rng) {
  std::vector<int> autosomal;
  for (int i = 0; i < static_cast<int>(markers.size()); ++i)
    if (markers[static_cast<std::size_t>(i)].chromosome < kChrX) autosomal.push_back(i);
  constexpr int kPlanted = 13;
  const std::size_t stride = autosomal.size() / kPlanted;
  std::vector<int> pick;
  for (int k = 0; k < kPlanted; ++k)
    pick.push_back(autosomal[static_cast<std::size_t>(k) * stride + static_cast<std::size_t>(rng.below(static_cast<long>(stride)))]);
  // Interleave the roles so that no chromosome carries only one kind.
  Plan plan;
  const char roles[kPlanted + 1] = "CQIHCQCHIQCHC";
  int pair = 0;
  for (int k = 0; k < kPlanted; ++k) {
    Marker& m = markers[static_cast<std::size_t>(pick[static_cast<std::size_t>(k)])];
    switch (roles[k]) {
      case 'C':
        plan.case_control.push_back(pick[static_cast<std::size_t>(k)]);
        m.minor_freq = 0.25 + 0.2 * rng.uniform();
        break;
      case 'Q':
        plan.main_effects.push_back(pick[static_cast<std::size_t>(k)]);
        m.minor_freq = 0.25 + 0.2 * rng.uniform();
        break;
      case 'I':
        plan.interaction[static_cast<std::size_t>(pair++)] = pick[static_cast<std::size_t>(k)];
        m.minor_freq = 0.35 + 0.15 * rng.uniform();
        break;
      default:
        plan.hwe_departures.push_back(pick[static_cast<std::size_t>(k)]);
        m.minor_freq = 0.3 + 0.2 * rng.uniform();
        m.inbreeding = 0.7;
        break;
    }
  }
  const long heavy = std::max(2L, persons / 100);
  while (static_cast<long>(plan.many_missing.size()) < heavy) {
    const int p = static_cast<int>(rng.below(persons));
    if (std::find(plan.many_missing.begin(), plan.many_missing.end(), p) == plan.many_missing.end())
      plan.many_missing.push_back(p);
  }
  std::sort(plan.many_missing.begin(), plan.many_missing.end());
  return plan;
}

// Two more autosomal markers, on different chromosomes and away from the
// markers already planted, drawn from a stream of their own so that the
// main stream (and with it the rest of the study) does not move.
void add_cc_interaction(std::vector<Marker>& markers, Plan& plan, uint32_t seed) {
  Draws rng(seed ^ 0x5bd1e995u);
  std::vector<int> taken = plan.case_control;
  for (const auto* list : {&plan.main_effects, &plan.hwe_departures}) taken.insert(taken.end(), list->begin(), list->end());
  taken.push_back(plan.interaction[0]);
  taken.push_back(plan.interaction[1]);
  const long n = static_cast<long>(markers.size());
  for (std::size_t k = 0; k < 2;) {
    const int j = static_cast<int>(rng.below(n));
    const Marker& m = markers[static_cast<std::size_t>(j)];
    bool ok = m.chromosome < kChrX;
    for (int t : taken) ok = ok && std::abs(t - j) > 2;
    if (k == 1) ok = ok && m.chromosome != markers[static_cast<std::size_t>(plan.cc_interaction[0])].chromosome;
    if (!ok) continue;
    plan.cc_interaction[k++] = j;
    taken.push_back(j);
    markers[static_cast<std::size_t>(j)].minor_freq = 0.3;
  }
}

// Half the persons are in father-mother-child trios, the rest unrelated.
std::vector<Person> make_pedigree(long persons, Draws& rng) {
  std::vector<Person> people;
  people.reserve(static_cast<std::size_t>(persons));
  const long trios = persons / 6;
  char text[32];
  long family = 0;
  auto add = [&](bool male, int father, int mother) {
    Person p;
    std::snprintf(text, sizeof text, "FAM%04ld", family);
    p.family = text;
    std::snprintf(text, sizeof text, "P%05zu", people.size() + 1);
    p.id = text;
    p.male = male;
    p.father_index = father;
    p.mother_index = mother;
    p.father = father < 0 ? "0" : people[static_cast<std::size_t>(father)].id;
    p.mother = mother < 0 ? "0" : people[static_cast<std::size_t>(mother)].id;
    people.push_back(p);
  };
  for (long t = 0; t < trios; ++t, ++family) {
    const int father = static_cast<int>(people.size());
    add(true, -1, -1);
    add(false, -1, -1);
    add(rng.chance(0.5), father, father + 1);
  }
  while (static_cast<long>(people.size()) < persons) {
    add(rng.chance(0.5), -1, -1);
    ++family;
  }
  return people;
}

uint8_t draw_allele(const Marker& m, Draws& rng) { return rng.chance(m.minor_freq) ? 0 : 1; }

// Founders in Hardy-Weinberg proportions (or with a heterozygote deficit for
// the planted departures); children by Mendelian transmission. X is
// hemizygous in males, Y present in males only, MT haploid in everyone.
void draw_genotypes(std::vector<Person>& people, const std::vector<Marker>& markers, Draws& rng) {
  const std::size_t nm = markers.size();
  for (Person& p : people) {
    p.a.assign(nm, kNoCall);
    p.b.assign(nm, kNoCall);
  }
  for (std::size_t j = 0; j < nm; ++j) {
    const Marker& m = markers[j];
    for (Person& p : people) {
      const bool founder = p.father_index < 0;
      const Person* dad = founder ? nullptr : &people[static_cast<std::size_t>(p.father_index)];
      const Person* mum = founder ? nullptr : &people[static_cast<std::size_t>(p.mother_index)];
      uint8_t x = kNoCall, y = kNoCall;
      if (m.chromosome == kChrMT) {
        x = founder ? draw_allele(m, rng) : mum->a[j];
        y = x;
      } else if (m.chromosome == kChrY) {
        if (p.male) x = y = founder ? draw_allele(m, rng) : dad->a[j];
      } else if (m.chromosome == kChrX && p.male) {
        x = founder ? draw_allele(m, rng) : (rng.chance(0.5) ? mum->a[j] : mum->b[j]);
        y = x;
      } else if (founder) {
        if (m.inbreeding > 0.0 && rng.chance(m.inbreeding)) {
          x = y = draw_allele(m, rng);
        } else {
          x = draw_allele(m, rng);
          y = draw_allele(m, rng);
        }
      } else {
        x = rng.chance(0.5) ? mum->a[j] : mum->b[j];
        // A father passes his X (his only one) to a daughter.
        y = m.chromosome == kChrX ? dad->a[j] : (rng.chance(0.5) ? dad->a[j] : dad->b[j]);
      }
      p.a[j] = x;
      p.b[j] = y;
    }
  }
}

int minor_count(const Person& p, int marker) {
  const std::size_t j = static_cast<std::size_t>(marker);
  return (p.a[j] == 0) + (p.b[j] == 0);
}

struct Traits {
  std::vector<int> case_control;  // 1 control, 2 case, -9 missing
  std::vector<double> quantitative;
  std::vector<int> covariate;     // study site 1..3
};

// Without effects every genetic term is multiplied by 0: the same draws,
// nothing to find.
Traits draw_traits(const std::vector<Person>& people, const std::vector<Marker>& markers, const Plan& plan, bool effects,
                   Draws& rng) {
  Traits t;
  const double e = effects ? 1.0 : 0.0;
  for (const Person& p : people) {
    double logit = -0.2;
    for (int j : plan.case_control) {
      const double f = markers[static_cast<std::size_t>(j)].minor_freq;
      logit += e * 1.1 * (minor_count(p, j) - 2.0 * f);
    }
    if (plan.cc_interaction[0] >= 0) {
      const double f = markers[static_cast<std::size_t>(plan.cc_interaction[0])].minor_freq;
      const double g = markers[static_cast<std::size_t>(plan.cc_interaction[1])].minor_freq;
      logit += e * 3.0 * (minor_count(p, plan.cc_interaction[0]) * minor_count(p, plan.cc_interaction[1]) - 4.0 * f * g);
    }
    const double risk = 1.0 / (1.0 + std::exp(-logit));
    const bool is_case = rng.chance(risk);
    t.case_control.push_back(rng.chance(0.01) ? -9 : (is_case ? 2 : 1));

    const int site = 1 + static_cast<int>(rng.below(3));
    t.covariate.push_back(site);
    double y = 10.0 + 0.3 * (site - 2) + (p.male ? 0.4 : 0.0);
    for (int j : plan.main_effects) y += e * 0.5 * minor_count(p, j);
    y += e * 1.2 * minor_count(p, plan.interaction[0]) * minor_count(p, plan.interaction[1]);
    y += rng.normal();
    t.quantitative.push_back(y);
  }
  return t;
}

// Sporadic absent calls everywhere, many for a few persons. Calls are
// dropped after the traits are drawn, as a genotyping lab would.
void drop_calls(std::vector<Person>& people, const Plan& plan, Draws& rng) {
  for (std::size_t i = 0; i < people.size(); ++i) {
    const bool heavy = std::binary_search(plan.many_missing.begin(), plan.many_missing.end(), static_cast<int>(i));
    const double rate = heavy ? 0.15 + 0.1 * rng.uniform() : 0.004;
    Person& p = people[i];
    for (std::size_t j = 0; j < p.a.size(); ++j)
      if (rng.chance(rate)) p.a[j] = p.b[j] = kNoCall;
  }
}

bool write_map(const std::string& path, const std::vector<Marker>& markers) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  for (const Marker& m : markers)
    std::fprintf(f, "%s\t%s\t%.6f\t%lld\n", kChromosomes[static_cast<std::size_t>(m.chromosome)].text, m.name.c_str(),
                 static_cast<double>(m.position) * 1e-6, static_cast<long long>(m.position));
  return std::fclose(f) == 0;
}

bool write_ped(const std::string& path, const std::vector<Person>& people, const std::vector<Marker>& markers,
               const Traits& traits, Draws& rng) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::string line;
  line.reserve(64 + markers.size() * 4);
  bool ok = true;
  for (std::size_t i = 0; i < people.size() && ok; ++i) {
    const Person& p = people[i];
    line = p.family + " " + p.id + " " + p.father + " " + p.mother + (p.male ? " 1 " : " 2 ") +
           std::to_string(traits.case_control[i]);
    for (std::size_t j = 0; j < markers.size(); ++j) {
      char x = '0', y = '0';
      if (p.a[j] != kNoCall) {
        x = markers[j].allele[p.a[j]];
        y = markers[j].allele[p.b[j]];
        if (x != y && rng.chance(0.5)) std::swap(x, y);
      }
      line += ' ';
      line += x;
      line += ' ';
      line += y;
    }
    line += '\n';
    ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  return std::fclose(f) == 0 && ok;
}

// Fields separated by single blanks: the header of a phenotype file is split
// at blanks only.
bool write_phenotypes(const std::string& path, const std::vector<Person>& people, const Traits& traits, bool header) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  if (header) std::fprintf(f, "FID IID cc qt site\n");
  for (std::size_t i = 0; i < people.size(); ++i)
    std::fprintf(f, "%s %s %d %.4f %d\n", people[i].family.c_str(), people[i].id.c_str(), traits.case_control[i],
                 traits.quantitative[i], traits.covariate[i]);
  return std::fclose(f) == 0;
}

bool write_truth(const std::string& path, const std::vector<Marker>& markers, const std::vector<Person>& people,
                 const Plan& plan) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  auto names = [&](const char* key, const std::vector<int>& list) {
    std::fprintf(f, "%s", key);
    for (int j : list) std::fprintf(f, " %s", markers[static_cast<std::size_t>(j)].name.c_str());
    std::fprintf(f, "\n");
  };
  names("case_control", plan.case_control);
  names("main_effects", plan.main_effects);
  names("interaction", {plan.interaction[0], plan.interaction[1]});
  if (plan.cc_interaction[0] >= 0) names("cc_interaction", {plan.cc_interaction[0], plan.cc_interaction[1]});
  names("hwe_departures", plan.hwe_departures);
  std::fprintf(f, "many_missing");
  for (int p : plan.many_missing) std::fprintf(f, " %s", people[static_cast<std::size_t>(p)].id.c_str());
  std::fprintf(f, "\n");
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: make_study [--persons N (60..1000000)] [--markers M (60..5000000)] [--seed S] [--out PREFIX]"
                 " [--no-header] [--cc-interaction] [--no-effects]\n");
    return 2;
  }
  Draws rng(opt.seed);
  std::vector<Marker> markers = make_markers(opt, rng);
  Plan plan = make_plan(markers, opt.persons, rng);
  if (opt.cc_interaction) add_cc_interaction(markers, plan, opt.seed);
  std::vector<Person> people = make_pedigree(opt.persons, rng);
  draw_genotypes(people, markers, rng);
  const Traits traits = draw_traits(people, markers, plan, opt.effects, rng);
  drop_calls(people, plan, rng);

  const bool ok = write_map(opt.out + ".map", markers) && write_ped(opt.out + ".ped", people, markers, traits, rng) &&
                  write_phenotypes(opt.out + ".phe", people, traits, opt.header) &&
                  write_truth(opt.out + ".truth.txt", markers, people, plan);
  if (!ok) {
    std::fprintf(stderr, "make_study: cannot write %s.*\n", opt.out.c_str());
    return 1;
  }
  std::printf("%s.ped, %s.map, %s.phe: %ld persons, %zu markers\n", opt.out.c_str(), opt.out.c_str(), opt.out.c_str(),
              opt.persons, markers.size());
  return 0;
}
