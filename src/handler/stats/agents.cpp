/*
 * Turns the tab-separated rule table into two compiled RE2 sets and names the application behind a
 * User-Agent with them. Parse reads the table line by line, gives each pattern to one of the sets
 * and appends its Rule to the vector beside that set. The index RE2 reports for a match is
 * therefore the position of the rule in that vector. Classify relies on that pairing and on Parse
 * having compiled each set that holds a rule.
 */
#include "handler/stats/agents.hpp"

#include "assets/assets.hpp"

#include <algorithm>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

namespace handler::stats {

namespace {

constexpr std::string_view kNoAgentName = "No User-Agent";
constexpr std::string_view kOtherName = "Other";

// Owns a copy of the name, so the table text may go after Parse. The AgentClass that Classify
// returns only views this string.
struct Rule {
    AgentKind kind;
    std::string name;
};

std::expected<AgentKind, std::string> kindOf(std::string_view word) {
    if (word == "bot") {
        return AgentKind::kBot;
    }
    if (word == "app") {
        return AgentKind::kApp;
    }
    if (word == "browser") {
        return AgentKind::kBrowser;
    }
    return std::unexpected("unknown kind \"" + std::string(word) + "\"");
}

} // namespace

// Two sets so that every bot rule is tried before any other, wherever it
// stands in the table; within a set the lowest matching index wins.
struct AgentClassifier::Rules {
    Rules()
        : bots(options(), RE2::UNANCHORED)
        , others(options(), RE2::UNANCHORED) {}

    static RE2::Options options() {
        RE2::Options o;
        // Parse returns the text of a bad pattern's error to its caller, so RE2 need not log it
        // too.
        o.set_log_errors(false);
        return o;
    }

    RE2::Set bots;
    RE2::Set others;
    std::vector<Rule> bot_rules;
    std::vector<Rule> other_rules;
};

AgentClassifier::AgentClassifier(std::unique_ptr<Rules> rules)
    : rules_(std::move(rules)) {}

// Defaulted here, where Rules is complete, because unique_ptr needs the full type to delete it.
// Moving hands over the pointer only, so names already given out stay valid.
AgentClassifier::AgentClassifier(AgentClassifier&&) noexcept = default;
AgentClassifier& AgentClassifier::operator=(AgentClassifier&&) noexcept = default;
AgentClassifier::~AgentClassifier() = default;

std::expected<AgentClassifier, std::string> AgentClassifier::Parse(std::string_view table) {
    auto rules = std::make_unique<Rules>();
    int line_number = 0;
    while (!table.empty()) {
        const auto newline = table.find('\n');
        std::string_view line = table.substr(0, newline);
        table = newline == std::string_view::npos ? std::string_view{} : table.substr(newline + 1);
        // Counted before blank lines and comments are skipped, so an error gives the line's place
        // in the table.
        ++line_number;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        const auto tab1 = line.find('\t');
        // A missing first tab is passed on as npos; npos + 1 would wrap to 0 and search from the
        // start again.
        const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
        const std::string where = "user agent table line " + std::to_string(line_number) + ": ";
        if (tab2 == std::string_view::npos) {
            return std::unexpected(where + "expected kind, name and pattern");
        }
        auto kind = kindOf(line.substr(0, tab1));
        if (!kind) {
            return std::unexpected(where + kind.error());
        }
        // For "app", tab, "Foo", tab, pattern, the tabs are at 3 and 7, so the name is 3
        // characters from 4. The pattern runs to the end of the line, further tabs included.
        const std::string_view name = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string_view pattern = line.substr(tab2 + 1);
        RE2::Set& set = *kind == AgentKind::kBot ? rules->bots : rules->others;
        std::string error;
        if (name.empty() || set.Add(pattern, &error) < 0) {
            return std::unexpected(where + (name.empty() ? "empty name" : error));
        }
        auto& list = *kind == AgentKind::kBot ? rules->bot_rules : rules->other_rules;
        list.push_back(Rule{*kind, std::string(name)});
    }
    // An empty set cannot be compiled, and matching an uncompiled set fails.
    if ((!rules->bot_rules.empty() && !rules->bots.Compile()) ||
        (!rules->other_rules.empty() && !rules->others.Compile())) {
        return std::unexpected(std::string("user agent table: too large to compile"));
    }
    return AgentClassifier(std::move(rules));
}

std::expected<AgentClassifier, std::string> AgentClassifier::BuiltIn() {
    const std::optional<std::string_view> table = assets::Find("data/user_agents.tsv");
    if (!table) {
        return std::unexpected(std::string("user agent table missing from the build"));
    }
    return Parse(*table);
}

AgentClass AgentClassifier::Classify(std::string_view user_agent) const {
    if (user_agent.find_first_not_of(" \t") == std::string_view::npos) {
        return AgentClass{AgentKind::kBot, kNoAgentName};
    }
    std::vector<int> matches;
    if (!rules_->bot_rules.empty() && rules_->bots.Match(user_agent, &matches)) {
        // RE2 promises no order for the matches, so the smallest index is sought: of {4, 1}, rule
        // 1 wins.
        const Rule& rule = rules_->bot_rules[*std::ranges::min_element(matches)];
        return AgentClass{rule.kind, rule.name};
    }
    matches.clear();
    if (!rules_->other_rules.empty() && rules_->others.Match(user_agent, &matches)) {
        const Rule& rule = rules_->other_rules[*std::ranges::min_element(matches)];
        return AgentClass{rule.kind, rule.name};
    }
    return AgentClass{AgentKind::kOther, kOtherName};
}

} // namespace handler::stats
