#pragma once
// Whitespace-separated text tables: whole files as lines, counted and
// positional fields, byte order and ASCII lower case. Nothing prints; each
// routine reports failure through its result.
//
// Separators are the blank, CR and LF; a tab belongs to its field.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gwas::qc {

// Fields stored by the callers hold at most this many characters.
inline constexpr std::size_t kMaxFieldChars = 79;

// The lines of a text file in file order, each keeping its "\n" when the
// file had one there (the last line may lack it). A line of any length is
// one entry. Nothing for an empty path, an unreadable file or a file
// without any line.
std::optional<std::vector<std::string>> read_text_lines(const std::string& path);

// The number of non-empty fields: a run of separators separates once.
int count_fields(std::string_view line);

// Positional field k (from 0): every separator ends one field, so adjacent
// separators enclose an empty field and a separator just before the line
// end makes the last field empty. True with the field in `buffer`; false
// for k < 0, an empty line (buffer untouched) or a line that ends before
// field k (buffer holds the line's last positional field).
bool extract_field(std::string_view line, std::string& buffer, int k);

// All positional fields of a line in one scan, at most `limit` of them;
// entry j equals what extract_field gives for k = j.
std::vector<std::string_view> split_positional_fields(std::string_view line, std::size_t limit);

// Byte order of unsigned bytes, a prefix before its extensions; -1, 0, 1.
int compare_strings(std::string_view a, std::string_view b);

// A to Z become a to z; every other byte stays.
void lowercase_text(std::string& text);
// Lower-cases every string; 0 for an empty array, else 1.
int lowercase_strings(std::vector<std::string>& array);

}  // namespace gwas::qc
