// FontFolder picks the faces JUCE would by a copy of two private parts of
// JUCE's Linux font code: its sans-serif family list and its style ranking.
// These read the JUCE sources the app is built from and fail once either no
// longer matches the copy, or no longer has the shape read here.
#include "FontFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace
{
std::string JuceSource (const std::string& file)
{
    std::ifstream in (std::string (VELMORA_JUCE_MODULES) + "/juce_graphics/native/" + file);
    return {std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>()};
}

// The text between the brace that opens after `from` and the one that closes it.
std::optional<std::string> BlockAfter (const std::string& source, const std::string& from)
{
    const auto at = source.find (from);
    const auto open = at == std::string::npos ? at : source.find ('{', at);
    if (open == std::string::npos)
        return std::nullopt;
    int depth = 0;
    for (auto i = open; i < source.size(); ++i)
        if (source[i] == '{')
            ++depth;
        else if (source[i] == '}' && --depth == 0)
            return source.substr (open + 1, i - open - 1);
    return std::nullopt;
}

// One of JUCE's rules: a style equal to `text`, or holding it whatever its
// case, or (with neither) any style, ranks `rank`.
struct Rule final
{
    enum class Kind
    {
        Equals,
        Contains,
        Otherwise,
    } kind;
    std::string text;
    int rank;
};

std::string Lower (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(),
                    [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return text;
}

int RankByRules (const std::vector<Rule>& rules, const std::string& style)
{
    for (const auto& rule : rules)
        if (rule.kind == Rule::Kind::Otherwise || (rule.kind == Rule::Kind::Equals && style == rule.text) ||
            (rule.kind == Rule::Kind::Contains && Lower (style).find (Lower (rule.text)) != std::string::npos))
            return rule.rank;
    return -1;
}
} // namespace

TEST (JuceFontCopyTest, TheSansSerifFamiliesAreJucesInItsOrder)
{
    const auto source = JuceSource ("juce_linux_Fonts.cpp");
    ASSERT_FALSE (source.empty()) << "JUCE's Linux font code is not under " VELMORA_JUCE_MODULES;
    const auto function = BlockAfter (source, "String getDefaultSansSerifFontName()");
    ASSERT_TRUE (function.has_value()) << "JUCE no longer has getDefaultSansSerifFontName";
    const auto targets = BlockAfter (*function, "targets[]");
    ASSERT_TRUE (targets.has_value()) << "JUCE's getDefaultSansSerifFontName no longer has its targets[]";
    std::vector<std::string> juces;
    const std::regex literal ("\"([^\"]*)\"");
    for (std::sregex_iterator i (targets->begin(), targets->end(), literal), end; i != end; ++i)
        juces.push_back ((*i)[1]);
    EXPECT_EQ (JuceSansSerifFamilies(), juces);
}

TEST (JuceFontCopyTest, TheStyleRankingIsJucesForEveryStyleItNames)
{
    const auto source = JuceSource ("juce_freetype_Fonts.cpp");
    ASSERT_FALSE (source.empty()) << "JUCE's FreeType font code is not under " VELMORA_JUCE_MODULES;
    const auto body = BlockAfter (source, "computeStyleNormalcy =");
    ASSERT_TRUE (body.has_value()) << "JUCE no longer has computeStyleNormalcy";
    // Each statement: `if (style == "X") return N;`, `if (style.containsIgnoreCase ("X")) return N;`, or `return N;`.
    const std::regex statement (
        R"re((?:if\s*\(\s*style\s*(==\s*"([^"]*)"|\.containsIgnoreCase\s*\(\s*"([^"]*)"\s*\))\s*\)\s*)?return\s+(\d+)\s*;)re");
    std::vector<Rule> rules;
    for (std::sregex_iterator i (body->begin(), body->end(), statement), end; i != end; ++i)
    {
        const auto& m = *i;
        const auto kind = !m[1].matched                   ? Rule::Kind::Otherwise
                          : m[1].str().starts_with ("==") ? Rule::Kind::Equals
                                                          : Rule::Kind::Contains;
        rules.push_back ({kind, m[2].matched ? m[2].str() : m[3].str(), std::stoi (m[4])});
    }
    // A statement of another shape would go unread: every return must be one of these.
    std::ptrdiff_t returns = 0;
    for (auto at = body->find ("return"); at != std::string::npos; at = body->find ("return", at + 1))
        ++returns;
    ASSERT_EQ (static_cast<std::ptrdiff_t> (rules.size()), returns)
        << "computeStyleNormalcy has a rule of another shape";
    ASSERT_GE (rules.size(), 2u);
    ASSERT_EQ (rules.back().kind, Rule::Kind::Otherwise) << "computeStyleNormalcy no longer ends with a default";

    // Every style JUCE names, as it names it, in other cases, and inside longer names; and some it does not.
    std::vector<std::string> styles{"", "Oblique", "Medium", "Light", "Condensed"};
    for (const auto& rule : rules)
        for (const auto& name :
             {rule.text, Lower (rule.text), "SEMI" + rule.text, rule.text + " Italic", "Condensed " + rule.text})
            styles.push_back (name);
    for (const auto& style : styles)
        EXPECT_EQ (JuceStyleRank (style), RankByRules (rules, style)) << "style \"" << style << "\"";
}
