#include "server/request_measures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestigar::server {
namespace {

using chat_types::ChatMessage;
using chat_types::ContentPart;
using chat_types::MessageContent;

ChatMessage message(MessageContent content) {
  ChatMessage out;
  out.content = std::move(content);
  return out;
}

ContentPart image(std::string url) {
  chat_types::ImageUrl image_url;
  image_url.url = std::move(url);
  return ContentPart::make_image(std::move(image_url));
}

// The count is taken without joining the texts, so it must agree with the joined text's length
// for every content form.
TEST(MessageTextBytes, EqualsTheLengthOfEveryJoinedText) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"plain texts", {message(std::string("hello")), message(std::string("héllo wörld"))}},
      {"empty text", {message(std::string())}},
      {"null and absent",
       {message(MessageContent(MessageContent::Missing::Null)),
        message(MessageContent(MessageContent::Missing::Absent))}},
      {"no parts", {message(std::vector<ContentPart>{})}},
      {"one text part", {message(std::vector<ContentPart>{ContentPart::make_text("abc")})}},
      {"text parts joined",
       {message(std::vector<ContentPart>{ContentPart::make_text("abc"),
                                         ContentPart::make_text("de"),
                                         ContentPart::make_text("")})}},
      {"images count nothing, not even a newline",
       {message(std::vector<ContentPart>{image("data:image/png;base64,AAAA"),
                                         ContentPart::make_text("abc"), image("https://x/y.png"),
                                         ContentPart::make_text("de")})}},
      {"only images", {message(std::vector<ContentPart>{image("https://x/y.png")})}},
      {"mixed messages",
       {message(std::string(1000, 'x')),
        message(std::vector<ContentPart>{ContentPart::make_text("a"), ContentPart::make_text("b")}),
        message(MessageContent(MessageContent::Missing::Null))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t joined = 0;
    for (const ChatMessage& m : c.messages) joined += m.content.text().size();
    EXPECT_EQ(message_text_bytes(c.messages), joined);
  }
}

TEST(MessageTextBytes, CountsBytesNotCharacters) {
  EXPECT_EQ(message_text_bytes({message(std::string("é"))}), 2u);
  EXPECT_EQ(message_text_bytes({message(std::vector<ContentPart>{ContentPart::make_text("é"),
                                                                 ContentPart::make_text("ü")})}),
            5u);
}

}  // namespace
}  // namespace vestigar::server
