/*
 * Tests two URL helpers. with_api_key_query adds a percent-encoded api_key parameter, placing it
 * before any fragment and joining it with "&" when a query is already present. redact_api_key
 * empties the value of each parameter named exactly api_key and leaves the rest of the URL alone.
 * The last test checks that redacting a keyed URL gives back the base URL plus an empty api_key.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

// The separator depends on the URL: with no "?" it is "?", and after "?x=1" it is "&". Even a bare
// trailing "?" gets "&", giving "?&". Unreserved characters pass unchanged, and each other byte
// becomes %XX in uppercase hex.
TEST(WithApiKeyQuery, AddsThePercentEncodedKeyAsAQueryParameter) {
    struct Case {
        std::string url;
        std::string key;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ws://h:30083/api/ws/l2", "abc", "ws://h:30083/api/ws/l2?api_key=abc"},
        {"ws://h/l2?x=1", "abc", "ws://h/l2?x=1&api_key=abc"},
        {"ws://h/l2?", "k", "ws://h/l2?&api_key=k"},
        {"ws://h/l2", "", "ws://h/l2?api_key="},
        {"ws://h/l2", "A-z.0_9~", "ws://h/l2?api_key=A-z.0_9~"},
        {"ws://h/l2", "a b&c=d/+%?", "ws://h/l2?api_key=a%20b%26c%3Dd%2F%2B%25%3F"},
        {"ws://h/l2", "\xC3\xA9\x7F", "ws://h/l2?api_key=%C3%A9%7F"},
        // A fragment is never sent: the key goes into the query before it.
        {"ws://h/l2#x", "k", "ws://h/l2?api_key=k#x"},
        {"ws://h/l2?d=5#x?y", "k", "ws://h/l2?d=5&api_key=k#x?y"},
        {"ws://h/l2#a?b", "k", "ws://h/l2?api_key=k#a?b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_api_key_query(c.url, c.key), c.expected) << c.url << " " << c.key;
    }
    // A disengaged optional leaves the URL as it is, but an engaged empty string still adds
    // "api_key=" with no value.
    EXPECT_EQ(with_api_key_query("ws://h/l2", std::optional<std::string>()), "ws://h/l2");
    EXPECT_EQ(with_api_key_query("ws://h/l2", std::optional<std::string>("")),
              "ws://h/l2?api_key=");
}

TEST(RedactApiKey, RemovesEveryKeyValueAndKeepsTheRest) {
    struct Case {
        std::string url;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ws://h/l2", "ws://h/l2"},
        {"ws://h/l2?x=1", "ws://h/l2?x=1"},
        {"ws://h/l2?api_key=SECRET", "ws://h/l2?api_key="},
        {"ws://h/l2?api_key=SECRET&x=1", "ws://h/l2?api_key=&x=1"},
        {"ws://h/l2?x=1&api_key=S1&api_key=S2", "ws://h/l2?x=1&api_key=&api_key="},
        {"ws://h/l2?api_key=", "ws://h/l2?api_key="},
        // Only a parameter named exactly api_key is one.
        {"ws://h/l2?my_api_key=v&api_keyx=w", "ws://h/l2?my_api_key=v&api_keyx=w"},
        {"ws://h/api_key=v", "ws://h/api_key=v"},
        // The value runs to the next "&" or the end: nothing of it survives.
        {"ws://h/l2?api_key=S#frag", "ws://h/l2?api_key="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_api_key(c.url), c.expected) << c.url;
    }
}

TEST(RedactApiKey, UndoesWhatWithApiKeyQueryAdded) {
    for (const std::string url : {"ws://h/l2", "ws://h/l2?x=1"}) {
        const auto keyed = with_api_key_query(url, "s e&c");
        EXPECT_EQ(redact_api_key(keyed),
                  url + (url.find('?') == std::string::npos ? "?" : "&") + "api_key=");
    }
}

}  // namespace
}  // namespace tessary
