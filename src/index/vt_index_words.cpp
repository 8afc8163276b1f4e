// VTIndex word rules: the separator sets, the characters deleted from words, the stop
// words and the splitter that applies them, for indexing and searching alike.

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "foundation/text.h"
#include "index/vt_index.h"
#include "index/vt_index_format.h"

namespace Kestrel {
namespace BTree {

const std::string VTIndex::kTextSeparators = " .,?!|\"`$#*~^%@&()\\/][><}{=+;:\t\f\v\n\r";
// Full stop, at sign, dollar, tilde and percent keep an address whole; an apostrophe splits.
const std::string VTIndex::kAddressSeparators = " ,?!|\"`#*^&()\\/][><}{=+;:\t\f\v\n\r'";

namespace VTFormat {

int CompareWords(const std::string& a, const std::string& b) {
    // std::string compares char as unsigned char, so bytes above 0x7F sort last.
    return a.compare(b);
}

const std::string& StopWordList() {
    static const std::string list =
        "ain't also am an and are aren't as at be been but by c'mon c's can can't cannot "
        "cant cause causes co com could couldn't did didn't do does doesn't doing don't "
        "done edu eg either else elsewhere etc ever for fwd goodbye got had hadn't has "
        "hasn't have haven't he he's hello hence her here's hi him his how i'd i'll i'm "
        "i've ie if in inc indeed is isn't it it'd it'll it's its itself just let let's "
        "ltd maybe me meanwhile my myself no non none nor not of oh ok okay on or per "
        "please re regards she should shouldn't since so some sorry still sub such sure "
        "th than thank thanks thanx that that's thats the there's they they'd they'll "
        "they're they've this to too un was wasn't were weren't what what's where's "
        "which who's why will with won't would wouldn't yes yet you you'd you'll you're "
        "you've your yours аа ааа ага ах буду будет будь "
        "будь-то будут бы был была были было быть вам "
        "ваш ведь видимо вообще вот где да да-да дада "
        "даже данная данного данной данный до думаю "
        "его её ее еле еле-еле если есть ещё еще же за "
        "зачем зачем-то здесь здравствуй "
        "здравствуйте значит из из-за или им ими "
        "исходя итд их ка как как-то какая какая-то "
        "какие какие-то каким каким-то каких "
        "каких-то какого какого-то какой какой-то "
        "какую какую-то кем кем-то когда когда-то "
        "кому кому-то кто кто-то куда куда-то ли либо "
        "мне мной мною моб мог могли могу может "
        "можете можно мое моё мои мой моя на над "
        "надеюсь надо нам нами наоборот например "
        "наш наше нашего наши наших нашу не него "
        "некуда нет ни никак никакой никакому "
        "никаким них ничего но ну ну-ка нужен нужно "
        "оба обе обо обоим общем ого ого-го ой "
        "особенно ох очень перед привет под "
        "пожалуйста позже пока полагаю помимо после "
        "потом потому почему просто раз разве рано "
        "сам сама самим само самой самому саму себе "
        "сейчас та так так-то такая такая-же также "
        "такие таких такого такое таком такую там "
        "тел тем теми теперь тех то тогда того "
        "только той тому тут уже ууу угу упс уф уфф "
        "ух ухх фи фу фух ха ха-ха ха-ха-ха хах хаха хи "
        "хи-хи хи-хи-хи хихи чей чей-то чем чем-то "
        "через что что-нибудь чтобы чью эти этим "
        "этих это этом этому этот эту эх эхх";
    return list;
}

}  // namespace VTFormat

namespace {

constexpr size_t kMaxTokenBytes = VTFormat::kWordSize;

// Deleted wherever they occur inside a word; they do not separate.
constexpr char32_t kRemovedCharacters[] = {
    0x00B7, 0x2026, 0x2219, 0x00A9, 0x00D7, 0x2013, 0x00BB, 0x00AB, 0x201C,
    0x201D, 0x201E, 0x2018, 0x2019, 0x221A, 0x2260, 0x0027, 0x2116,
};

// A token made only of these is a number, a date or a rule, not a word.
constexpr char kNumberCharacters[] = "0123456789-_";

bool IsRemoved(char32_t c) {
    for (char32_t removed : kRemovedCharacters) {
        if (c == removed) return true;
    }
    return false;
}

bool IsNumber(const char* token, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (std::memchr(kNumberCharacters, token[i], sizeof kNumberCharacters - 1) == nullptr) {
            return false;
        }
    }
    return true;
}

// Strict UTF-8 (see Utils::DecodeUTF8). A NUL is refused too: a key's word field ends at
// the first zero byte.
bool DecodeWord(const char* text, size_t length, std::u32string* out) {
    out->clear();
    for (size_t i = 0; i < length;) {
        char32_t c;
        const size_t size = Utils::DecodeUTF8(text + i, length - i, &c);
        if (size == 0 || c == 0) return false;
        out->push_back(c);
        i += size;
    }
    return true;
}

// Built once per process: every index opened for a search or a mailbox shares it.
const std::unordered_set<std::string>& StopWords() {
    static const std::unordered_set<std::string> words = [] {
        const std::vector<std::string> list = Utils::Split(VTFormat::StopWordList(), ' ');
        return std::unordered_set<std::string>(list.begin(), list.end());
    }();
    return words;
}

}  // namespace

std::vector<std::string> VTIndex::Tokenize(const std::string& text, uint32_t minLength,
                                           const std::string& separators) const {
    std::vector<std::string> words;
    if (text.empty()) {
        return words;
    }
    Utils::SelectUTF8Locale();
    bool isSeparator[256] = {};
    for (unsigned char c : separators) {
        isSeparator[c] = true;
    }
    const auto separates = [&](size_t i) {
        return isSeparator[static_cast<unsigned char>(text[i])];
    };

    // The word list keeps first-occurrence order; the set only speeds up the duplicate test.
    std::unordered_set<std::string> seen;
    std::u32string characters;
    std::string word;
    size_t start = 0;
    while (start < text.size()) {
        while (start < text.size() && separates(start)) ++start;
        if (start == text.size()) break;
        size_t end = start + 1;
        while (end < text.size() && !separates(end)) ++end;
        const char* token = text.data() + start;
        const size_t length = end - start;
        start = end + 1;

        // The byte tests look at the token as written, before deleting and lower-casing.
        if (length < minLength || length > kMaxTokenBytes) continue;
        if (IsNumber(token, length)) continue;
        if (length >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'b')) continue;
        if (!DecodeWord(token, length, &characters) || characters.size() < minLength) continue;
        characters.erase(std::remove_if(characters.begin(), characters.end(), IsRemoved),
                         characters.end());
        if (characters.size() < minLength) continue;

        word.clear();
        for (char32_t c : characters) Utils::AppendUTF8(Utils::ToLowerCodePoint(c), &word);
        // Lower-casing can lengthen a word past what a key holds; a cut key would never
        // be found again, so the word is dropped on both sides.
        if (word.size() > kMaxTokenBytes) continue;
        if (seen.count(word) != 0 || StopWords().count(word) != 0) continue;
        seen.insert(word);
        words.push_back(word);
    }
    return words;
}

}  // namespace BTree
}  // namespace Kestrel
