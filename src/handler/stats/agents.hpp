// Which application a User-Agent names: podcast apps and their families,
// browsers, and the bots, crawlers and HTTP libraries whose fetches are not
// listens. Rules come from a table kept in the repository and built into the
// binary ("data/user_agents.tsv").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <expected>

namespace re2 {
class RE2;
class Set;
} // namespace re2

namespace handler::stats {

enum class AgentKind { kBot, kApp, kBrowser, kOther };

struct AgentClass {
    AgentKind kind = AgentKind::kOther;
    std::string_view name; // lives as long as the classifier

    [[nodiscard]] bool is_bot() const { return kind == AgentKind::kBot; }
};

class AgentClassifier {
public:
    // One rule a line: kind ("bot", "app" or "browser"), a tab, the name
    // shown to podcasters, a tab, an RE2 pattern searched anywhere in the
    // User-Agent. Empty lines and lines starting with '#' are skipped.
    [[nodiscard]] static std::expected<AgentClassifier, std::string> Parse(std::string_view table);
    // The table built into the binary.
    [[nodiscard]] static std::expected<AgentClassifier, std::string> BuiltIn();

    AgentClassifier(AgentClassifier&&) noexcept;
    AgentClassifier& operator=(AgentClassifier&&) noexcept;
    ~AgentClassifier();

    // Bot rules are tried first, then the others, each in table order; the
    // first match wins. No User-Agent at all is a bot; no match is "Other".
    [[nodiscard]] AgentClass Classify(std::string_view user_agent) const;

private:
    struct Rules;
    explicit AgentClassifier(std::unique_ptr<Rules> rules);

    std::unique_ptr<Rules> rules_;
};

} // namespace handler::stats
