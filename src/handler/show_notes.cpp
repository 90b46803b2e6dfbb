#include "handler/show_notes.hpp"

#include "handler/xml.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <sodium.h>

namespace handler {

namespace {

struct ParserDeleter {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};

struct NodeDeleter {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};

struct CharsDeleter {
    void operator()(char* text) const { std::free(text); }
};

struct IterDeleter {
    void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

using Parser = std::unique_ptr<cmark_parser, ParserDeleter>;
using Node = std::unique_ptr<cmark_node, NodeDeleter>;

// The extensions' registry is global and filled once; parsers only read it.
void registerExtensions() {
    static std::once_flag once;
    std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

Parser newParser() {
    registerExtensions();
    Parser parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    for (const char* name : {"autolink", "table"}) {
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
            cmark_parser_attach_syntax_extension(parser.get(), extension);
        }
    }
    return parser;
}

// The scheme of `url` in lower case ("" when it has none: a relative link).
std::string schemeOf(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return {};
    }
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        const bool fits = std::isalpha(c) != 0 ||
                          (i > 0 && (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.'));
        if (!fits) {
            return {};
        }
        scheme.push_back(static_cast<char>(std::tolower(c)));
    }
    return scheme;
}

bool keptURL(cmark_node* node) {
    const char* url = cmark_node_get_url(node);
    const std::string scheme = schemeOf(url == nullptr ? "" : url);
    if (cmark_node_get_type(node) == CMARK_NODE_IMAGE) {
        return scheme == "http" || scheme == "https";
    }
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

cmark_node* textNode(std::string_view literal) {
    cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(text, std::string(literal).c_str());
    return text;
}

// Raw HTML shown as the text it is: a block becomes a paragraph of its lines.
void showBlockAsText(cmark_node* block) {
    const char* literal = cmark_node_get_literal(block);
    std::string_view rest = literal == nullptr ? "" : literal;
    while (rest.ends_with('\n')) {
        rest.remove_suffix(1);
    }
    cmark_node* paragraph = cmark_node_new(CMARK_NODE_PARAGRAPH);
    for (bool first = true; first || !rest.empty(); first = false) {
        const std::size_t end = rest.find('\n');
        if (!first) {
            cmark_node_append_child(paragraph, cmark_node_new(CMARK_NODE_SOFTBREAK));
        }
        cmark_node_append_child(paragraph, textNode(rest.substr(0, end)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    cmark_node_replace(block, paragraph);
    cmark_node_free(block);
}

void showInlineAsText(cmark_node* html) {
    const char* literal = cmark_node_get_literal(html);
    cmark_node_replace(html, textNode(literal == nullptr ? "" : literal));
    cmark_node_free(html);
}

// A link or image whose address we do not keep leaves its text in its place.
void keepOnlyText(cmark_node* link) {
    while (cmark_node* child = cmark_node_first_child(link)) {
        cmark_node_unlink(child);
        cmark_node_insert_before(link, child);
    }
    cmark_node_unlink(link);
    cmark_node_free(link);
}

// The nodes to change are collected first: the tree must not change under
// its iterator.
void makeSafe(cmark_node* document) {
    std::vector<cmark_node*> blocks;
    std::vector<cmark_node*> inlines;
    std::vector<cmark_node*> links;
    {
        const std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document));
        for (cmark_event_type event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
             event = cmark_iter_next(iter.get())) {
            if (event != CMARK_EVENT_ENTER) {
                continue;
            }
            cmark_node* node = cmark_iter_get_node(iter.get());
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_HTML_BLOCK:
                blocks.push_back(node);
                break;
            case CMARK_NODE_HTML_INLINE:
                inlines.push_back(node);
                break;
            case CMARK_NODE_LINK:
            case CMARK_NODE_IMAGE:
                if (!keptURL(node)) {
                    links.push_back(node);
                }
                break;
            default:
                break;
            }
        }
    }
    std::ranges::for_each(blocks, showBlockAsText);
    std::ranges::for_each(inlines, showInlineAsText);
    // Innermost first, so a link is never freed before one inside it is moved.
    std::ranges::for_each(links.rbegin(), links.rend(), keepOnlyText);
}

// Every link the renderer wrote starts so: raw HTML is text by now, and text
// has its "<" escaped.
std::string withLinkRel(std::string html) {
    constexpr std::string_view kLinkStart = "<a href=\"";
    const std::string replacement = "<a rel=\"" + std::string(kNotesLinkRel) + "\" href=\"";
    std::string out;
    out.reserve(html.size());
    std::size_t from = 0;
    for (std::size_t at = html.find(kLinkStart); at != std::string::npos;
         at = html.find(kLinkStart, from)) {
        out.append(html, from, at - from);
        out.append(replacement);
        from = at + kLinkStart.size();
    }
    out.append(html, from);
    return out;
}

} // namespace

namespace {

// Rendered notes by a keyed hash of their text: a show's feed is built again
// whenever one of its episodes changes, and its other episodes' notes have
// not. Bounded by bytes; the least recently used go first.
class RenderedNotes {
public:
    static constexpr std::size_t kBudget = std::size_t{32} << 20;

    // The hash picks its fastest form for this machine once the library starts.
    RenderedNotes() { [[maybe_unused]] const int started = sodium_init(); }

    using Key = std::array<unsigned char, crypto_generichash_BYTES_MIN>;

    [[nodiscard]] static Key KeyOf(std::string_view text) {
        Key key{};
        crypto_generichash(key.data(),
                           key.size(),
                           reinterpret_cast<const unsigned char*>(text.data()),
                           text.size(),
                           nullptr,
                           0);
        return key;
    }

    [[nodiscard]] std::optional<std::string> Find(const Key& key) {
        const std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) {
            return std::nullopt;
        }
        order_.splice(order_.begin(), order_, found->second);
        return found->second->second;
    }

    void Keep(const Key& key, const std::string& html) {
        const std::size_t cost = html.size() + sizeof(Key) + kEntryOverhead;
        if (cost > kBudget) {
            return;
        }
        const std::lock_guard lock(mutex_);
        if (index_.contains(key)) {
            return;
        }
        order_.emplace_front(key, html);
        index_.emplace(key, order_.begin());
        bytes_ += cost;
        while (bytes_ > kBudget) {
            bytes_ -= order_.back().second.size() + sizeof(Key) + kEntryOverhead;
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

private:
    // What a list node and a map entry take beside the text, roughly.
    static constexpr std::size_t kEntryOverhead = 96;

    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            std::size_t hash = 0;
            std::memcpy(&hash, key.data(), sizeof(hash));
            return hash;
        }
    };

    std::mutex mutex_;
    std::list<std::pair<Key, std::string>> order_; // most recently used first
    std::unordered_map<Key, std::list<std::pair<Key, std::string>>::iterator, KeyHash> index_;
    std::size_t bytes_ = 0;
};

RenderedNotes& renderedNotes() {
    static RenderedNotes kept;
    return kept;
}

std::string render(std::string_view markdown) {
    const std::string clean = XMLCharacters(markdown);
    Parser parser = newParser();
    cmark_parser_feed(parser.get(), clean.data(), clean.size());
    const Node document(cmark_parser_finish(parser.get()));
    makeSafe(document.get());
    const std::unique_ptr<char, CharsDeleter> html(cmark_render_html(
        document.get(), CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser.get())));
    return withLinkRel(html == nullptr ? std::string() : std::string(html.get()));
}

} // namespace

std::string RenderShowNotes(std::string_view markdown) {
    if (std::ranges::all_of(
            markdown, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; })) {
        return {};
    }
    const RenderedNotes::Key key = RenderedNotes::KeyOf(markdown);
    if (std::optional<std::string> kept = renderedNotes().Find(key)) {
        return *std::move(kept);
    }
    std::string html = render(markdown);
    renderedNotes().Keep(key, html);
    return html;
}

} // namespace handler
