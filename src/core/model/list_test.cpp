#include "model/list.h"

#include <gtest/gtest.h>

#include "testing/fake_provider.h"

namespace model {
namespace {

using testing_support::FakeProvider;
using testing_support::FakeReply;

constexpr const char* kKey = "sk-list-0123456789";

const base::Context& bg() {
  static base::Context c = base::Context::Background();
  return c;
}

std::string oneModel(const std::string& id) {
  return R"({"object":"list","data":[{"id":")" + id + R"("}]})";
}

TEST(ContextLabel, Boundaries) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, ""},          {-5, ""},         {120000, ""},     {120586, ""},  {120587, "128K"},  // 8 % below 128K
      {131000, "128K"}, {141557, "128K"}, {141558, ""},     {165000, ""}, {190000, "200K"},
      {200000, "200K"}, {221184, "200K"}, {233472, ""}, {262144, "256K"}, {283115, "256K"},
      {283116, ""},     {500000, "500K"}, {1000000, "1M"},  {1132462, "1M"},  {1132463, ""},
      {INT64_MAX, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contextLabel(c.n), c.want) << c.n;
}

TEST(ListUpstream, RefusesBaseURLsBeforeAnyRequest) {
  FakeProvider fake;
  std::string hostPort = fake.Origin().substr(std::string("http://").size());
  const std::string cases[] = {
      "",
      hostPort + "/v1",                      // no scheme
      "ftp://" + hostPort + "/v1",           // another scheme
      "http:///v1",                          // no host
      "http://user@" + hostPort + "/v1",     // user information
      "http://user:pw@" + hostPort + "/v1",  // user and password
      "http://" + hostPort + ":x/v1",        // a port that is no number
      "http:" + hostPort,                    // no authority
  };
  for (const auto& url : cases) {
    auto r = ListUpstream(bg(), url, kKey);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, kBadBaseURLText) << url;
  }
  EXPECT_TRUE(fake.Requests().empty());

  URLParts u = parseURL("HTTPS://Example.COM:8443/v1?x=1");
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "example.com:8443");
  EXPECT_EQ(u.hostname, "example.com");
  EXPECT_EQ(parseURL("http://[::1]:80/").hostname, "::1");
}

TEST(ListUpstream, FilteredRequestThenPlainPathWhenRefused) {
  for (int refused : {400, 404, 422}) {
    FakeProvider fake;
    fake.Push("/models", FakeReply::Error(refused, "unknown parameter output_modalities"));
    fake.Push("/models", FakeReply::JSON(oneModel("deepseek-chat")));
    // Upper-case scheme, blanks and trailing slashes are all accepted.
    auto r = ListUpstream(bg(), "  " + fake.BaseURL() + "///  ", std::string(" ") + kKey + "\t");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].ID, "deepseek-chat");
    EXPECT_EQ((*r)[0].Name, "deepseek-chat");

    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/models");
    ASSERT_EQ(reqs[0].params.count("output_modalities"), 1u);
    EXPECT_EQ(reqs[0].params.find("output_modalities")->second, "text,image,video");
    EXPECT_TRUE(reqs[1].params.empty());
    for (const auto& q : reqs) EXPECT_EQ(q.Header("Authorization"), std::string("Bearer ") + kKey);
  }
}

TEST(ListUpstream, FailedStatusesGiveTheProviderMessageOrTheStatusLine) {
  struct {
    std::vector<FakeReply> replies;
    std::string want;
  } cases[] = {
      // The plain path reports a 404 like any failed status, never as a refused filter.
      {{FakeReply::Error(422, "bad filter"), FakeReply::Error(404, "")}, "拉取模型失败（404 Not Found）。"},
      {{FakeReply::Error(404, ""), FakeReply::Error(400, " no such route ")}, "no such route"},
      {{FakeReply::Error(401, std::string("invalid key ") + kKey)}, "invalid key ［密钥］"},
      {{FakeReply::Error(401, "")}, "拉取模型失败（401 Unauthorized）。"},
      {{FakeReply::Error(503, "  ")}, "拉取模型失败（503 Service Unavailable）。"},
      {{FakeReply::JSON("<html>ok</html>")}, kUnreadableListText},
      {{FakeReply::JSON(R"({"data":[]})")}, kNoModelsText},
      {{FakeReply::JSON(R"({"data":[{"id":" "},{"id":"-x"}]})")}, kNoModelsText},
  };
  for (auto& c : cases) {
    FakeProvider fake;
    for (auto& r : c.replies) fake.Push("/models", r);
    auto r = ListUpstream(bg(), fake.BaseURL(), kKey);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(fake.Count("/models"), c.replies.size());
  }
}

TEST(ListUpstream, NoKeySendsNoAuthorization) {
  FakeProvider fake;
  fake.Push("/models", FakeReply::JSON(oneModel("m")));
  ASSERT_TRUE(ListUpstream(bg(), fake.BaseURL(), "  "));
  EXPECT_EQ(fake.Requests()[0].Header("Authorization"), "");
}

TEST(ListUpstream, ConnectionErrorsHaveTheKeyRedacted) {
  std::string port;
  {
    FakeProvider gone;
    port = gone.Origin();
  }
  auto r = ListUpstream(bg(), port + "/" + kKey, kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find(kKey), std::string::npos) << r.error().message;
}

// One entry per dialect the providers describe their models in.
constexpr const char* kDialects = R"({"data":[
  {"id":"openai/gpt-4o","name":" GPT-4o ","context_length":128000,
   "architecture":{"input_modalities":["text","image"],"output_modalities":["text"]},
   "supported_parameters":["tools","INCLUDE_REASONING"]},
  {"id":"img-1","input_modalities":["text","image"],"output_modalities":["image"]},
  {"id":"kimi-k2","context_length":0,"context_window":200000,"supports_image_in":true,"supports_reasoning":true},
  {"id":"claude-x","max_input_tokens":1000000,
   "capabilities":{"thinking":{"supported":true},"image_input":{"supported":true}}},
  {"id":"r-bool","reasoning":true,"context_length":120000},
  {"id":"r-obj","reasoning":{"effort":"high"},"context_length":190000},
  {"id":"effort","effort":{"supported_levels":["low","high"]},"context_length":-3,"context_window":131072},
  {"id":"sora","output_modalities":["Video "]},
  {"id":"vin","architecture":{"input_modalities":["video"]},"output_modalities":[]},
  {"id":" spaced"},{"id":"a b"},{"id":"-dash"},{"id":"★star"},{"id":""},{"name":"no id"},null,
  {"id":"kimi-k2","name":"second"},
  {"id":"中文模型","output_modalities":null,"architecture":{"output_modalities":null}}
]})";

TEST(ParseModelList, Dialects) {
  auto r = parseModelList(kDialects);
  ASSERT_TRUE(r) << r.error().message;
  struct want {
    std::string id, name;
    bool thinking, vision, video;
    bool known, text, image, vid, speaks;
    std::string context;
    int64_t tokens;
  };
  const want wants[] = {
      {"openai/gpt-4o", "GPT-4o", true, true, false, true, true, false, false, true, "128K", 128000},
      {"img-1", "img-1", false, false, false, true, false, true, false, false, "", 0},
      {"kimi-k2", "kimi-k2", true, true, false, false, false, false, false, true, "200K", 200000},
      {"claude-x", "claude-x", true, true, false, false, false, false, false, true, "1M", 1000000},
      {"r-bool", "r-bool", false, false, false, false, false, false, false, true, "", 120000},
      {"r-obj", "r-obj", true, false, false, false, false, false, false, true, "200K", 190000},
      {"effort", "effort", true, false, false, false, false, false, false, true, "", 0},
      {"sora", "sora", false, false, true, true, false, false, true, false, "", 0},
      {"vin", "vin", false, false, true, true, false, false, false, true, "", 0},
      {"中文模型", "中文模型", false, false, false, false, false, false, false, true, "", 0},
  };
  ASSERT_EQ(r->size(), std::size(wants));
  for (size_t i = 0; i < r->size(); ++i) {
    const auto& m = (*r)[i];
    const auto& w = wants[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(m.ID, w.id);
    EXPECT_EQ(m.Name, w.name);
    EXPECT_EQ(m.Thinking, w.thinking);
    EXPECT_EQ(m.Vision, w.vision);
    EXPECT_EQ(m.Video, w.video);
    EXPECT_EQ(m.Output.Known, w.known);
    EXPECT_EQ(m.Output.Text, w.text);
    EXPECT_EQ(m.Output.Image, w.image);
    EXPECT_EQ(m.Output.Video, w.vid);
    EXPECT_EQ(m.Output.Speaks(), w.speaks);
    EXPECT_EQ(m.Context, w.context);
    EXPECT_EQ(m.Tokens, w.tokens);
  }
}

TEST(ParseModelList, WrongTypesMakeTheBodyUnreadable) {
  for (const char* body : {R"({"data":{"id":"x"}})", R"({"data":[{"id":7}]})", R"({"data":["x"]})",
                           R"({"data":[{"id":"x","context_length":"128000"}]})", "[]"}) {
    auto r = parseModelList(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, kUnreadableListText) << body;
  }
}

}  // namespace
}  // namespace model
