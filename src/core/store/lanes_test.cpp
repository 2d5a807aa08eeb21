/*
 * Checks the pure lane functions and the model reference helpers beneath them against small
 * provider views built in memory, so no test touches a file. Short builders turn ids, modes and
 * capability lists into those views; the tests hand them to the functions and compare whole lists,
 * because order carries meaning. The inputs deliberately mix keyless, account, unknown and
 * repeated entries, since the functions differ in which of these they let through.
 */
#include "store/lanes.h"

#include <gtest/gtest.h>

namespace store {
namespace {

ModelRef R(std::string p, std::string m) { return {std::move(p), std::move(m)}; }
// One provider with four models, so the list cases below read as permutations of four letters.
const ModelRef A = R("p", "a"), B = R("p", "b"), C = R("p", "c"), D = R("p", "d");

// An omitted capability list still passes through NormalizeCapabilities and comes out as chat, so
// M("b") below is a plain chat model.
ProviderModelInfo M(std::string id, std::vector<std::string> caps = {}) {
  ProviderModelInfo m;
  m.ID = std::move(id);
  m.Capabilities = NormalizeCapabilities(caps);
  return m;
}

// Key and mode are set independently because some rules look at the mode alone and others need
// both.
ProviderInfo P(std::string id, std::string mode, bool key, std::vector<ProviderModelInfo> models) {
  ProviderInfo p;
  p.ID = std::move(id);
  p.Mode = std::move(mode);
  p.HasKey = key;
  p.Models = std::move(models);
  return p;
}

TEST(ModelRefs, CapabilitiesAndModes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(NormalizeCapabilities({}), V{"chat"});
  EXPECT_EQ(NormalizeCapabilities({"audio"}), V{"chat"});
  // Spelling is evened out before repeats are dropped: " Vision " and "VISION" become one entry,
  // which keeps the first place.
  EXPECT_EQ(NormalizeCapabilities({" Vision ", "VISION", "image"}), (V{"vision", "image"}));
  EXPECT_TRUE(HasCapability({}, "chat"));
  EXPECT_FALSE(HasCapability({"image"}, "chat"));
  EXPECT_TRUE(HasCapability({"image"}, " IMAGE "));
  EXPECT_TRUE(DirectProvider(" byok "));
  EXPECT_TRUE(DirectProvider(""));
  // Modes are trimmed but, unlike capabilities, compared with their case.
  EXPECT_FALSE(DirectProvider("BYOK"));
  EXPECT_FALSE(DirectProvider("account"));
  EXPECT_TRUE(R(" ", "m").Empty());
  EXPECT_TRUE(R("p", "\t").Empty());
  EXPECT_FALSE(R(" p", "m").Empty());
  EXPECT_NE(R(" p", "m"), R("p", "m"));  // equality is exact
  EXPECT_TRUE((Roles{R(" ", "a"), R("p", " "), R("", "")}).Empty());
  EXPECT_FALSE((Roles{{}, {}, R("p", "m")}).Empty());
}

TEST(ModelRefs, JSON) {
  // An empty role is still written, as {}, whereas an empty lane is left out altogether, as the
  // image lane is below.
  EXPECT_EQ(base::MarshalUTF8(ToJSON(Roles{R("p", ""), {}, R("p", "m")})),
            R"({"fallback":{"provider":"p"},"vision":{},"image":{"provider":"p","model":"m"}})");
  Lanes l{true, {A}, {}, {B}};
  EXPECT_EQ(base::MarshalUTF8(ToJSON(l)),
            R"({"set":true,"text":[{"provider":"p","model":"a"}],"video":[{"provider":"p","model":"b"}]})");
  Lanes back;
  ASSERT_TRUE(FromJSON(ToJSON(l), back));
  EXPECT_EQ(back, l);
  EXPECT_EQ(base::MarshalUTF8(ToJSON(Lanes{})), "{}");
  Roles r;
  // A capitalised key is still matched, and null for a role does not fail the read.
  ASSERT_TRUE(FromJSON(*base::ParseJSON(R"({"Fallback":{"provider":"p","model":"m"},"vision":null})"), r));
  EXPECT_EQ(r.Fallback, R("p", "m"));
}

TEST(Lanes, Accessors) {
  Lanes l{false, {A}, {B}, {C}};
  EXPECT_TRUE(Lanes{}.Empty());
  EXPECT_FALSE(Lanes{true}.Empty());
  EXPECT_EQ(l.Refs("image"), std::vector<ModelRef>{B});
  EXPECT_EQ(l.Refs("video"), std::vector<ModelRef>{C});
  EXPECT_EQ(l.Refs("Image"), std::vector<ModelRef>{A});
  EXPECT_EQ(l.Refs(""), std::vector<ModelRef>{A});
  EXPECT_TRUE(l.Contains(C));
  EXPECT_FALSE(l.Contains(D));
  // The provider alone decides: q/a goes while p/a stays. Set survives even though the image lane
  // ends up empty.
  Lanes w = Lanes{true, {A, R("q", "a"), B}, {R("q", "x")}, {C}}.WithoutProvider("q");
  EXPECT_EQ(w, (Lanes{true, {A, B}, {}, {C}}));
}

TEST(Lanes, MoveRefs) {
  const std::vector<ModelRef> list{A, B, C, D};
  using V = std::vector<ModelRef>;
  // The target is a position in the list before anything is taken out. With {0} and 2, A goes in
  // front of C, giving B, A, C, D. With {2, 0} and 0 the target A is itself among the moved refs,
  // and the pair lands at the front in the order given.
  struct Case {
    std::vector<int> indices;
    int target;
    V want;
  } cases[] = {
      {{3}, 1, {A, D, B, C}},
      {{0}, 2, {B, A, C, D}},
      {{0, 2}, 4, {B, D, A, C}},
      {{2, 0}, 0, {C, A, B, D}},
      {{1}, 1, {A, B, C, D}},
      {{}, 0, {A, B, C, D}},
      {{-1, 4, 9}, 0, {A, B, C, D}},
      {{1, 1, -1}, -3, {A, C, D, B}},
      {{0}, 4, {B, C, D, A}},
      {{0}, -1, {B, C, D, A}},
      {{1}, 99, {A, C, D, B}},
  };
  for (const auto& c : cases) EXPECT_EQ(MoveRefs(list, c.indices, c.target), c.want) << ::testing::PrintToString(c.indices) << " → " << c.target;
  EXPECT_TRUE(MoveRefs({}, {0}, 0).empty());
}

TEST(Lanes, PlaceAt) {
  using V = std::vector<ModelRef>;
  // Only a ref standing later than index moves, and it lands exactly there. C at 2 with index 1
  // gives A, C, B, D; A at 0 with index 1 stays, so a call can promote a ref but not demote it.
  struct Case {
    V list;
    ModelRef ref;
    int index;
    V want;
  } cases[] = {
      {{A, B, C, D}, C, 1, {A, C, B, D}},
      {{A, B, C, D}, A, 1, {A, B, C, D}},   // already earlier
      {{A, B, C, D}, B, 1, {A, B, C, D}},   // already there
      {{A}, A, 1, {A}},                     // index not inside the list
      {{A, B}, C, 0, {A, B}},               // not in the list
      {{A, B, C}, R(" ", "c"), 0, {A, B, C}},
      {{A, B, C}, C, -1, {A, B, C}},
      {{A, B, C, B}, C, 0, {C, A, B, B}},
      {{A, C, B, C}, C, 0, {C, A, B, C}},   // the first occurrence moves
  };
  for (const auto& c : cases) EXPECT_EQ(placeAt(c.list, c.ref, c.index), c.want);
}

TEST(Lanes, DeriveLanes) {
  // p has no key and still supplies models, while acct has one and supplies none, so deriving goes
  // by the mode. The blank mode of q counts as a keyed one, and the model with a blank id is
  // dropped.
  std::vector<ProviderInfo> ps{
      P("p", "byok", false, {M("a", {"chat", "image"}), M("b"), M("c", {"video"}), M(" ")}),
      P("acct", "account", true, {M("x"), M("y", {"image"})}),
      P("q", " ", true, {M("d", {"IMAGE", "chat"}), M("e"), M("a")}),
  };
  Lanes l = DeriveLanes(ps, Roles{});
  EXPECT_TRUE(l.Set);
  EXPECT_EQ(l.Text, (std::vector<ModelRef>{R("p", "a"), R("p", "b"), R("q", "d"), R("q", "e"), R("q", "a")}));
  EXPECT_EQ(l.Image, (std::vector<ModelRef>{R("p", "a"), R("q", "d")}));
  EXPECT_EQ(l.Video, (std::vector<ModelRef>{R("p", "c")}));

  // The fallback becomes the second text choice only from third place or later.
  l = DeriveLanes(ps, Roles{R("q", "e"), R("q", "a"), R("q", "d")});
  // q/e rises from fourth place to second and the others keep their order; q/d, the image role,
  // goes to the front of its lane.
  EXPECT_EQ(l.Text, (std::vector<ModelRef>{R("p", "a"), R("q", "e"), R("p", "b"), R("q", "d"), R("q", "a")}));
  EXPECT_EQ(l.Image, (std::vector<ModelRef>{R("q", "d"), R("p", "a")}));
  l = DeriveLanes(ps, Roles{R("p", "a"), {}, {}});
  EXPECT_EQ(l.Text.front(), R("p", "a"));
  EXPECT_EQ(l.Text[1], R("p", "b"));
  l = DeriveLanes(ps, Roles{R("acct", "x"), {}, R("acct", "y")});  // not on any lane
  EXPECT_EQ(l, DeriveLanes(ps, Roles{}));
  // A text lane of one model stays as it is; the vision role changes nothing.
  std::vector<ProviderInfo> one{P("p", "", false, {M("a")})};
  EXPECT_EQ(DeriveLanes(one, Roles{R("p", "a"), R("p", "a"), {}}).Text, std::vector<ModelRef>{R("p", "a")});
  // Set is true even with no providers, so an empty result still counts as arranged.
  EXPECT_EQ(DeriveLanes({}, Roles{}), (Lanes{true}));
}

TEST(Lanes, NormalizeAndKeyed) {
  std::vector<ProviderInfo> ps{
      P("p", "byok", true, {M("a"), M("b")}),
      P("acct", "account", true, {M("x")}),
      P("nokey", "", false, {M("k")}),
  };
  Lanes in{false,
           {R("p", "a"), R("p", "a"), R("acct", "x"), R("nokey", "k"), R("gone", "z"), R("p", "zz"), R("p", " ")},
           {R("p", "a")},
           {R("p", "b"), R("p", "b")}};
  Lanes out = NormalizeLanes(in, ps);
  EXPECT_FALSE(out.Set);
  // Being known is enough here: acct/x and nokey/k stay, while an unlisted provider, an unlisted
  // model and a blank model id go.
  EXPECT_EQ(out.Text, (std::vector<ModelRef>{R("p", "a"), R("acct", "x"), R("nokey", "k")}));
  EXPECT_EQ(out.Image, std::vector<ModelRef>{R("p", "a")});
  EXPECT_EQ(out.Video, std::vector<ModelRef>{R("p", "b")});

  std::vector<ModelRef> refs{R("p", "a"), R("acct", "x"), R("nokey", "k"), R("gone", "z"), R("p", "a"), R("p", "gone")};
  // Model ids are not checked here, so p/gone passes on the strength of its provider.
  EXPECT_EQ(KeyedRefs(refs, ps), (std::vector<ModelRef>{R("p", "a"), R("p", "a"), R("p", "gone")}));
  // The later view of a repeated id counts.
  ps.push_back(P("p", "byok", false, {}));
  EXPECT_TRUE(KeyedRefs(refs, ps).empty());
  // This filter judges view by view without merging ids, so the first p is still returned although
  // its refs no longer pass.
  auto keyed = KeyedProviders(ps);
  ASSERT_EQ(keyed.size(), 1u);
  EXPECT_EQ(keyed[0].ID, "p");
}

TEST(Lanes, MirrorMediaLanes) {
  // dup is listed twice, and the later, image-only entry decides: the text lane loses it and the
  // image lane gains it.
  std::vector<ProviderInfo> ps{
      P("p", "byok", true, {M("chat"), M("img", {"image"}), M("both", {"chat", "image"}), M("vid", {"video", "chat"}),
                            M("dup", {"chat"}), M("dup", {"image"})}),
  };
  Lanes in{true,
           {R("p", "chat"), R("p", "img"), R("p", "both"), R("p", "vid"), R("p", "gone"), R("p", "both"), R("p", "dup")},
           {R("p", "chat"), R("p", "img")},
           {R("p", "img")}};
  Lanes out = MirrorMediaLanes(in, ps);
  EXPECT_TRUE(out.Set);
  // The repeated p/both stays on the text lane, yet it is added to the image lane only once.
  EXPECT_EQ(out.Text, (std::vector<ModelRef>{R("p", "chat"), R("p", "both"), R("p", "vid"), R("p", "both")}));
  EXPECT_EQ(out.Image, (std::vector<ModelRef>{R("p", "img"), R("p", "both"), R("p", "dup")}));
  EXPECT_EQ(out.Video, (std::vector<ModelRef>{R("p", "vid")}));
}

}  // namespace
}  // namespace store
