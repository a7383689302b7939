// normalizeCommandWord on arbitrary arguments: no leading '-' or '/' survives, normalising twice
// changes nothing, and an ASCII argument comes out as its ASCII lower case after the prefix.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "service/command_words.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view arg(reinterpret_cast<const char*>(data), size);
  std::string word = qel::normalizeCommandWord(arg);

  FUZZ_CHECK(word.empty() || (word[0] != '-' && word[0] != '/'));
  FUZZ_CHECK(qel::normalizeCommandWord(word) == word);

  bool ascii = true;
  for (char c : arg) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string expected(arg.substr(std::min(arg.find_first_not_of("-/"), arg.size())));
    for (char& c : expected) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    FUZZ_CHECK(word == expected);
  }
  return 0;
}
