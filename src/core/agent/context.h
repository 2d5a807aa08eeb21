#pragma once
// History and context fitting: the conversation lines are checked, fitted into 80 % of the
// model's context window (older lines folded into one summary line) and turned into messages;
// during the run the turn guard, a middleware that runs before every model call, clips long
// tool results, folds all but the newest page snapshot, fits the run's messages into the same
// budget, warns the model near the end of its calls and takes its tools away at the last.
//
// Sizes are a cheap estimate, never a tokenizer: one token per character outside ASCII (an
// invalid byte counts as one), one per four ASCII characters rounded up, at least one for a
// non-empty text; 1600 per picture.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/request.h"
#include "agentkit/agent.h"
#include "agentkit/message.h"

namespace agent {

// Limits and texts of the fitting.
inline constexpr size_t kMaxTextBytes = 20000;
inline constexpr int kImageTokens = 1600;
inline constexpr int kBudgetPercent = 80;
inline constexpr size_t kUnknownWindowLines = 80;
inline constexpr int kMinSummaryRoom = 20;
inline constexpr size_t kSummaryRunes = 4000;
inline constexpr size_t kSummaryLineRunes = 120;
inline constexpr size_t kToolResultRunes = 6000;
inline constexpr int kWarnCall = 17;
inline constexpr int kLastCall = 20;

inline constexpr std::string_view kImageNote = "（附有图片）";
inline constexpr std::string_view kEmptyNote = "（空）";
inline constexpr std::string_view kSummaryHead = "更早的对话已压缩，共 ";
inline constexpr std::string_view kSummaryPartial = "（只列了其中一部分）";
inline constexpr std::string_view kClippedTail = "……（后面已截断）";
inline constexpr std::string_view kFoldedPage = "（更早的页面正文已收起）";
inline constexpr std::string_view kFoldedResult = "（这一轮更早的结果已收起）";
inline constexpr std::string_view kWarnNote = "这一轮只剩几次开口。材料够了就直接回答，不要再打开新页面。";
inline constexpr std::string_view kLastNote = "这是这轮最后一次开口。只根据已经得到的内容回答，不要再调用工具。";

inline constexpr std::string_view kNothingToSendText = "这轮发言没有可以发送的内容。";
inline constexpr std::string_view kInstructionsTooLongText = "角色说明太长。";
inline constexpr std::string_view kMessageTooLongText = "这条消息太长。";
inline constexpr std::string_view kUnsendableText = "发言稿里有无法送出的内容。";

int estimateTokens(std::string_view text);
int estimateLines(const std::vector<Line>& lines);
int estimateSchema(const std::vector<agentkit::ModelMessage>& msgs);

base::Status validateHistory(const Request& req);
bool lineHasBody(const Line& line);
base::Result<std::vector<agentkit::ModelMessage>> history(int reserve, const Request& req);
// Every line but the last cut to the byte limit, in place, as history sends them: for a caller
// that owns its lines, so that history need not copy them all to cut a few.
void clipEarlierLines(std::vector<Line>& lines);
std::vector<Line> fitHistory(const std::vector<Line>& lines, int window, int reserve);
// Of n lines, the first that fitting them to a model's window (fitHistory) can keep whole: the
// lines before it are at most summarised, so their pictures are never sent. atLeast(i) is no more
// than line i's estimate as fitting counts it. The last line is always kept.
size_t firstKeepable(size_t n, int window, const std::function<int64_t(size_t)>& atLeast);
Line summarizeLines(const std::vector<Line>& lines, int budget);
std::string oneLine(const Line& line);
std::string withFoldedImage(std::string text, const std::vector<Line>& lines);
agentkit::ModelMessage schemaLine(const Line& line);
std::vector<agentkit::ContentPart> pictureParts(const std::vector<Image>& images);

// The turn guard.
class turnGuard : public agentkit::AgentHooks {
 public:
  explicit turnGuard(int window) : window_(window) {}
  base::Status BeforeModelRewriteState(const base::Context& ctx, agentkit::AgentState& state,
                                       const agentkit::ModelCallInfo& call) override;
  int calls() const { return calls_; }

 private:
  int window_ = 0;
  int calls_ = 0;
  bool warned_ = false;
  bool stopped_ = false;
};

std::vector<agentkit::ModelMessage> fitState(std::vector<agentkit::ModelMessage> msgs, int window);
void compactToolResults(std::vector<agentkit::ModelMessage>& msgs);
void shrinkOlderTools(std::vector<agentkit::ModelMessage>& msgs);
bool browserSnapshot(const agentkit::ModelMessage& m);
std::string stubPage(std::string_view text);
std::string clipTool(std::string_view text);
void appendSystemNote(std::vector<agentkit::ModelMessage>& msgs, std::string_view note);

}  // namespace agent
