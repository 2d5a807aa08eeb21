#pragma once
// The application state: one App, owned by the interface thread, built once from the data folder
// by Open and changed only through its operations. The data folder stays the truth on disk; App
// is the only copy in memory.
//
// Index of this header:
//   1. records: member, roomChat, conversation, memoryNote, botConfig, catalogModel, talkTarget
//   2. view-state records the operations here touch (menus, dialogs, in-place edits)
//   3. turn records: turnResult, liveTask, liveReply (what a run's task shares with the state)
//   4. App: fields grouped by concern, then operations by file:
//        state.cpp (Open, writers), conversations.cpp, bots.cpp, drafts.cpp, notes.cpp, unread.cpp
//
// Threads: only the interface thread touches App. A run's task reaches the live reply through
// the shared liveReply (under its replyMu), the bot files through store::BotWriter, and
// nothing else; App owns its tasks (tasks) and cancels and joins them when it closes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/agent.h"
#include "agent/request.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "browser/guard.h"
#include "connect/extension_fetch.h"
#include "connect/extensions.h"
#include "model/list.h"
#include "model/model.h"
#include "model/open.h"
#include "pause/pause.h"
#include "pause/store.h"
#include "store/bots.h"
#include "store/lanes.h"
#include "store/load.h"
#include "store/providers.h"
#include "store/roles.h"
#include "store/task.h"
#include "store/toollog.h"
#include "workbench/frame.h"
#include "workbench/gate.h"
#include "workbench/messages.h"
#include "workbench/taskgroup.h"
#include "workbench/turn.h"

namespace browser {
class Pool;
}

namespace workbench {

// ---- 1. Records --------------------------------------------------------------------------------

inline constexpr std::string_view kYou = "you";
inline constexpr std::string_view kYouName = "你";
inline constexpr std::string_view kKindDirect = "direct";
inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kWriteFailedText = "没能写入配置目录。";
inline constexpr std::string_view kFollowLaneText = "跟随全局模型顺序";

// One participant: the user ("you", "你", no colour, "human") or a bot ("bot").
struct member {
  std::string ID;
  std::string Name;
  std::string Color;
  std::string Kind;
};

struct pendingImage {
  std::string Name;  // chat image file name, already saved
};

// One chat of a conversation in memory.
struct roomChat {
  std::string ID;
  std::string Title;  // "新对话" when the stored title is empty
  base::Time OpenedAt;
  base::Time UpdatedAt;
  MessageList Messages;  // the same list as the working copy while this is the active chat
  std::string Draft;
  std::vector<pendingImage> Pending;
  int64_t Read = 0;        // highest line id the user has seen
  bool ReadKnown = false;  // Read is stored in the chat's record

  // Unread bookkeeping, kept as lines arrive, go or are read (unread.cpp): the number of unread
  // lines, and the ids at or below Read of lines that arrived unseen (a reply's id is reserved
  // when its turn starts, so it can be lower than asides the user already saw).
  int unread = 0;
  std::vector<int64_t> lateUnread;
  // The highest line id, scanned incrementally: lines are appended at the end, and a list that
  // shrank (a deletion) or was replaced is scanned again.
  const std::vector<message>* scannedList = nullptr;
  size_t scanned = 0;
  int64_t scannedMax = 0;
  int64_t lastID();

  // UpdatedAt when set, else the time of the last line, else OpenedAt.
  base::Time when() const;
  int unreadCount() const { return unread; }
};

struct memoryNote {
  int64_t ID = 0;
  std::string BotID;  // empty for a group note
  std::string Content;
};

// One room in memory.
struct conversation {
  std::string ID;    // "dm-<bot id>" or "group-<8 letters>"
  std::string Kind;  // "direct" or "group"
  std::string Name;
  std::string BotID;  // direct: the first member that is not "you"
  std::vector<std::string> MemberIDs;
  std::string ActiveChat;
  std::vector<roomChat> Chats;
  // The working copy of the active chat. Messages is the active chat record's own list.
  MessageList Messages;
  std::string Draft;
  std::vector<pendingImage> Pending;
  base::Time OpenedAt;
  std::string SharedDir;
  std::vector<memoryNote> Notes;  // group notes

  // The sidebar's preview line as last made, with what it was made from: it is made again only
  // when the draft or the last line changes, never per frame.
  struct previewLine {
    bool drafted = false;
    std::string draft;    // the draft it was made from
    store::Text content;  // the last line it was made from (held, so its bytes stay the same)
    std::string line;
    bool made = false;
  };
  mutable previewLine previewKept;

  // The active chat record, or null when ActiveChat names none.
  roomChat* openChat();
  const roomChat* openChat() const;
  roomChat* chat(std::string_view id);
  // Working copy into the active chat record, and back.
  void stash();
  void bindActive();

  base::Time activity() const;
  // Index into Chats of the chat with the latest time (-1 for none).
  int latestChat() const;
  // Indices into Chats, newest first.
  std::vector<int> chatsByRecent() const;
  // The newest chat without stored lines.
  std::pair<std::string, bool> blankChat() const;
};

struct botConfig {
  std::string Instructions;
  std::string Summary;
  std::string ModelID;
  std::string ProviderID;
  store::ModelRef Chat;
  std::vector<std::string> Skills;
  std::vector<std::string> MCP;
  std::vector<std::string> Extensions;
  std::vector<std::string> Allowed;
  std::vector<store::Task> Tasks;
  store::Permissions Permissions = store::DefaultPermissions();
  store::Roles Roles;
};

struct catalogModel {
  std::string ProviderID;
  std::string ProviderName;
  std::string ModelID;
  std::string ModelName;
  std::string UpstreamID;
  std::vector<std::string> Capabilities;
  std::string Context;

  bool operator==(const catalogModel&) const = default;
};

struct talkTarget {
  std::string Provider;
  std::string Model;
  std::string Wire;
  std::string Label;
  model::Endpoint Endpoint;
  int64_t Window = 0;
};

// ---- 2. View state the operations here touch ---------------------------------------------------

struct memberPick {
  std::string ID;
  bool Picked = false;
};

// The composer's mention popover.
struct mentionCompose {
  bool open = false;
  bool dismissed = false;
  std::string query;
  int index = 0;
  int at = 0;
  int caret = 0;
  std::string insert;
  bool place = false;
  int placeAt = 0;
};

struct bubbleMenuState {
  bool open = false;
  float x = 0, y = 0;
  std::string key;
  std::string convID;
  int64_t msgID = 0;
  bool live = false;
  bool justOpened = false;
  std::string image;
};

struct taskMenuState {
  bool open = false;
  float x = 0, y = 0;
  std::string key;
  std::string botID;
  std::string taskID;
  bool justOpened = false;
};

struct botMenuState {
  bool open = false;
  float x = 0, y = 0;
  std::string convID;
  std::string botID;
  bool justOpened = false;
};

// The one in-place rename in progress: key "group:<id>" or "bot:<id>".
struct nameEditState {
  std::string key;
  std::string draft;
  std::string prev;
  bool fresh = true;
};

struct promptEditState {
  std::string botID;
  bool fresh = true;
};

// The model-list fetch of the provider forms: one result slot, filled by the fetch's task only
// while its generation is current (fetch.cpp).
struct modelFetch {
  bool ready = false;
  std::string target;  // the tag of the form it was made for
  std::vector<model::UpstreamModel> models;
  std::string err;  // empty on success
};
struct modelPick {
  std::string ID;
  bool On = false;
  bool Thinking = false, Vision = false, Video = false;
  model::ModelOutput Output;
  std::string Context;
  int64_t Tokens = 0;
};
// What the fetch's task shares with the interface thread; every field under fetchMu.
struct fetchSlot {
  std::mutex fetchMu;
  int64_t fetchGen = 0;
  modelFetch fetchResult;
  std::optional<base::Context> job;  // cancelled when the fetch is abandoned
};
// One provider's listing from the once-per-run refresh of the saved models (lanes.cpp).
struct outputBatch {
  std::string providerID;
  std::vector<model::UpstreamModel> models;
};
struct outputSlot {
  std::mutex outputMu;
  bool outputPending = false;
  std::vector<outputBatch> outputReady;
};

// ---- 3. Turn records ---------------------------------------------------------------------------

// The result of one run, handed from its task to the interface thread through liveReply::replyBox.
struct turnResult {
  std::string convID;
  std::string botID;  // empty when a routed turn chose nobody
  std::string text;
  std::string reasoning;
  std::string err;
  std::string fallback;
  std::string model;
  std::shared_ptr<agent::Paused> pause;
  std::string checkpointID;
};

// The scheduled task or resumed hold whose turn is being started.
struct liveTask {
  std::string botID;
  std::string taskID;
  std::string checkpointID;
  std::optional<agent::Resume> resume;
};

// One paused run (the record of pauses/holds.json).
struct userHold {
  std::string ID;
  std::string BotID;
  std::string TaskID;
  std::string ConvID;
  std::string ChatID;
  std::string Address;
  pauses::Card Card;
  base::Time Since;
  std::string Status;  // "waiting", "resuming", "skipped"
  bool Ready = false;
  bool Allow = false;
  pauses::Answer Answer;
  bool Unattended = false;
  int64_t TraceLine = 0;
  // Kept in memory only.
  std::vector<store::ToolLog> traceTools;
  std::vector<std::string> traceImages;
  std::vector<std::string> traceVideos;
};
base::Status FromJSON(const base::Json& j, userHold& h);

// The paused runs of pauses/holds.json, changed only through these operations (holds.cpp). The
// checkpoints of pauses/cp are swept only after a clean read of the file: a file kept aside as
// unreadable may still be repaired into working runs, and needs its checkpoints for that.
class holdList {
 public:
  using const_iterator = std::vector<userHold>::const_iterator;
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const userHold& operator[](size_t i) const { return list_[i]; }
  const userHold* find(std::string_view id) const;

  // Reads the file; a missing one gives none. An unreadable one gives none too and is kept aside
  // (renamed with a ".broken-" suffix), so that the next save does not replace the only copy.
  void load(const std::filesystem::path& path);
  // The last load found the file readable or missing: checkpoints no hold names may go.
  bool readCleanly() const { return clean_; }
  // After the load: a hold whose resume was under way when the program ended goes back to
  // waiting and ready when resumable says it can resume from its checkpoint, else it is removed.
  // The ids of the removed holds.
  std::vector<std::string> settleResuming(const std::function<bool(const userHold&)>& resumable);

  // Adds h, or replaces the hold with its id where it stands.
  void put(userHold h);
  // Stores the answer of a waiting hold; false when no waiting hold has this id.
  bool answer(std::string_view id, const pauses::Answer& answer);
  // After a resume was tried: "resuming" when its turn started, else waiting again; never ready.
  void resumed(std::string_view id, bool started);
  // Removes the holds pred picks, keeping the order of the rest; the ids removed.
  std::vector<std::string> removeIf(const std::function<bool(const userHold&)>& pred);

 private:
  std::vector<userHold> list_;
  bool clean_ = true;
};

// The folder-wide counter of line and note ids: only next() hands ids out, so none is handed out
// twice in a run, and ids found on disk raise it. It never wraps: an id beyond store::kMaxLineID
// is refused, and the counter starts at most there.
class idCounter {
 public:
  int64_t next() { return ++last_; }
  // Takes note of an id in use; false, and no change, for one beyond store::kMaxLineID.
  bool raise(int64_t used);
  int64_t last() const { return last_; }

 private:
  int64_t last_ = 0;
};

// The unsent answer of a question card: the text typed and the options chosen.
struct askDraft {
  std::string text;
  std::vector<int> picked;
};

// Defined by the parts that use them.
struct mentionBox;       // names queued by the mention tool during one turn
struct decodedImage;     // a chat image decoded for drawing
struct storeShared;      // the store's lock and what its jobs hand over (store_jobs.h)
struct updateShared;     // the update check's note queue (updates.h)

// What a run's task shares with the interface thread. The task holds it through a shared
// pointer; every field is guarded by replyMu, and the task never calls the wake callback while
// holding it.
struct liveReply {
  std::mutex replyMu;
  std::string replyPartial;
  std::vector<std::string> replyAsides;
  std::string replyPhase;
  std::string replyReasoning;
  std::string replyTool;
  std::string replySpeaker;
  std::string liveModel;
  std::vector<store::ToolLog> turnTools;
  std::vector<std::string> turnImages;
  std::vector<std::string> turnVideos;
  std::optional<turnResult> replyBox;
  std::shared_ptr<browserQuestion> browserAsk;
};

// ---- 4. App ------------------------------------------------------------------------------------

class App {
 public:
  App();
  ~App();  // Close
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Commits an open role-text edit as leaving its field would, then cancels and joins every task
  // the state started. Idempotent; the destructor calls it.
  void Close();

  // -- people, rooms, settings (loaded by Open) --
  std::map<std::string, member> members;
  std::vector<conversation> conversations;
  std::string activeID;
  std::map<std::string, botConfig> configs;
  std::map<std::string, botConfig> configDrafts;
  std::vector<catalogModel> models;
  std::vector<memoryNote> memories;
  std::string notice;
  // Notices of turns that ended in a conversation the user was not in; shown as its notice when
  // the user goes there.
  std::map<std::string, std::string> roomNotices;
  bool preventSleep = false;
  std::string appearance = "system";
  std::string updateChannel = "stable";
  base::Time updateChecked;
  store::Roles roles;
  store::Lanes lanes;
  std::vector<std::string> skillIDs;
  std::vector<std::string> serviceIDs;
  model::Catalog catalog;
  std::vector<store::ProviderInfo> providers;
  std::vector<connectors::Extension> installedExts;
  std::filesystem::path root;
  idCounter ids;

  // -- unread marks and the dock badge --
  bool watching = true;
  int badgeShown = 0;
  bool badgeOnce = false;
  // Takes the total and says whether it was shown; the default offers it to the dock-badge sink.
  std::function<bool(int)> badgeSetter;

  // -- the shell's callbacks and the frame --
  std::function<void()> taskWake;
  std::function<void(const std::string& title, const std::string& body, const std::string& id)> notify;
  std::shared_ptr<FrameServices> frame;

  // -- background work --
  TaskGroup tasks;
  std::shared_ptr<browser::Pool> browsers;
  std::once_flag browserOnce;
  std::function<void()> turnCancel;
  std::shared_ptr<sensitiveGate> roundGate;
  std::optional<liveTask> taskLive;
  holdList holds;
  std::shared_ptr<pauses::Store> pauseDisk;
  std::map<std::string, askDraft> askDrafts;

  // -- the turn in progress (interface thread) --
  std::string replyingID;
  std::string replyChat;
  std::string speakerID;
  std::vector<std::string> turnQueue;
  std::optional<std::set<std::string>> spoken;
  base::Time replyDue;
  std::string replyText;
  std::string replyFallback;
  std::string replyModel;
  bool replyWait = false;
  std::string replyThought;
  int64_t replyLine = 0;
  // Live progress written by the run's task (under live->replyMu).
  std::shared_ptr<liveReply> live = std::make_shared<liveReply>();
  // The frame's copy of the live progress.
  std::string shownText, shownPhase, shownReasoning, shownTool, shownSpeaker, shownModel;
  std::shared_ptr<mentionBox> pendingMentions;
  bool enterSend = false;
  std::map<std::string, std::shared_ptr<decodedImage>> bitmaps;

  // -- view state --
  // The overlays over the main window; opening one clears the other.
  bool settingsOpen = false;
  bool storeOpen = false;
  bool detailOpen = true;
  int detailTab = 0;
  std::string providerPick;
  std::string search;
  std::string panelNotice;
  std::string configNotice;
  std::string configNoticeBot;  // the bot whose commit left configNotice; only its tab shows it
  bool colorOpen = false;
  bool addMemberOpen = false;
  bool historyOpen = false;
  mentionCompose mention;
  int composerCaret = 0;
  bool composerFocus = false;
  std::string dialog;
  std::string formName;
  std::string formInstructions;
  std::string formModel;
  std::string formError;
  std::vector<memberPick> picks;
  std::string pendingRemove;
  std::string pendingTaskBot;
  std::string pendingTaskID;
  std::string pendingBot;
  std::string pendingMsgConv;
  int64_t pendingMsgID = 0;
  std::string pendingMsgImage;
  std::optional<nameEditState> nameEdit;
  std::optional<promptEditState> promptEdit;
  std::string promptFocusBot;
  bool promptLatched = false;
  std::string settingsBot;
  bubbleMenuState msgMenu;
  taskMenuState taskMenu;
  botMenuState botMenu;
  // The sidebar's create menu; the open dialog's modal flag (the toolkit clears it on dismissal).
  bool createOpen = false;
  bool dialogShown = false;
  // The configuration tab: the bot it showed last, its list counters and its model choice.
  int skillShown = 5;
  int extShown = 5;
  std::string botModelChoice;
  // The settings window (settings/, with the operations of providers.cpp, fetch.cpp, lanes.cpp).
  int settingsTab = 0;
  bool providerKeyOpen = false;
  std::string providerEditor;
  bool providerAdding = false;
  bool providerMenuOpen = false;
  std::string providerEditFor;
  std::string editProviderName, editProviderURL, editProviderKey;
  std::string newProviderName, newProviderURL, newProviderKey;
  std::string newModelID;
  std::string addChoice;
  std::string providerNotice;
  std::shared_ptr<fetchSlot> fetchJob = std::make_shared<fetchSlot>();
  bool fetching = false;  // written on the interface thread only, under fetchJob->fetchMu
  bool fetchTaken = false;  // the per-frame take is among tickJobs
  std::vector<model::UpstreamModel> fetchedModels;
  std::vector<modelPick> modelPicks;
  std::string modelSearch;
  std::string fetchNotice;
  bool outputOnce = false;
  std::shared_ptr<outputSlot> outputJob = std::make_shared<outputSlot>();

  // -- the extension store (store_jobs.h); storeBox holds storeMu and the fields it guards --
  std::string storeQuery;
  std::string storeCategory;
  std::string storeDetail;
  bool storeInstalled = false;
  bool storeInstalledAll = false;
  std::string storeNotice;
  std::string storeCatalogErr;
  std::vector<connectors::CatalogPlugin> storeCatalog;
  bool storeCatalogReady = false;
  bool storeFetching = false;
  bool detailFetching = false;
  std::string storeJob;
  // What was typed into connector setting fields; none drops all of it.
  std::optional<std::map<std::string, std::string>> storeTokens;
  // The extension whose page they were typed on. The store reopens with no page shown, so this,
  // not storeDetail, tells whether a page opened afterwards is the same one.
  std::string storeTokensFor;
  std::shared_ptr<storeShared> storeBox;

  // -- updates (updates.h); updateBox holds updateMu and the queued notes --
  int updatePhase = 0;
  bool updateBusy = false;
  bool updateLaunched = false;
  int64_t updateGen = 0;
  base::Time updateNext;
  std::shared_ptr<updateShared> updateBox;
  std::string settingsNotice;
  // The one-second "已复制" hint: the bubble key it shows at and when it goes.
  std::string copiedKey;
  base::Time copiedUntil;
  // The message whose row is being drawn, so that images and video chips inside it (also those
  // the Markdown renderer draws) know their message; cleared when the row is done.
  std::string imageMenuKey;
  std::string imageMenuConv;
  int64_t imageMenuID = 0;
  // While a bubble's text is drawn: the images its row already shows in the strip.
  std::optional<std::vector<std::string>> markdownSkip;
  // The image preview.
  bool imageViewOpen = false;
  std::string imageViewRoom, imageViewChat, imageViewName;
  // The run trace.
  bool traceOpen = false;
  std::string traceRoom, traceChat;
  int64_t traceMsg = 0;
  bool traceLive = false;
  bool traceThink = false;
  std::map<int, std::shared_ptr<bool>> traceToolOpen;
  std::string traceToolNote;
  std::vector<toolStep> traceToolList;
  bool traceToolsReady = false;

  // ==== state.cpp: writers and lookups =========================================================

  // A fresh line or note id; ids are never reused within a run.
  int64_t alloc() { return ids.next(); }
  base::Status persistSettings();
  base::Status writeBot(std::string_view id, std::string_view name, std::string_view color, const botConfig& cfg);
  base::Status writeThread(const conversation* conv);
  // Normalises the lanes against the providers; writes the settings when they changed.
  base::Status settleLanes();
  conversation* conversationByID(std::string_view id);
  conversation* active() { return conversationByID(activeID); }
  // The paused runs of pauses/holds.json; anything unreadable gives none.
  void loadHolds();
  // The frame's time (the clock when no frame service is set).
  base::Time now() const;
  // Records the dock-badge hook the default badge setter offers totals to.
  void SetDockBadgePainter(std::shared_ptr<BadgeSink> sink);

  // ==== conversations.cpp ======================================================================

  // The bots by name (kept between calls, made again after listChanged or a member added or gone).
  std::vector<const member*> bots() const;
  // The sidebar's rows in order, newest activity first (kept between frames, see visibleKept).
  const std::vector<conversation*>& visible();
  // Called where a conversation's activity, name or members, or a member's name, changed, and
  // where conversations or members came or went: the kept order and bot list are made again.
  void listChanged();
  bool matches(const conversation& conv, std::string_view query) const;
  void switchTo(std::string_view id);
  void switchChat(std::string_view chatID);
  void newChat(base::Time now);
  void newChatOn(conversation* conv, base::Time now);
  void dropUnusedBlanks(conversation* conv);
  base::Status adoptChat(conversation& conv, base::Time now);
  std::string preview(const conversation& conv) const;
  const MessageList* previewMessages(const conversation* conv) const;
  std::string chatPreview(const conversation& conv, const roomChat& chat) const;
  void openDialog(std::string_view kind);
  // Clears the open dialog with every pending confirmation field.
  void closeDialog();

  // ==== bots.cpp ===============================================================================

  void createBot(base::Time now);
  void createGroup(base::Time now);
  void renameGroup(conversation* conv, std::string_view previous);
  void addMember(std::string_view id);
  void removeMember(std::string_view id);
  std::vector<const member*> botsNotIn(const conversation* conv) const;
  base::Status syncBotName(const member& m);
  bool botBusy(std::string_view id);
  void deleteBot(std::string_view id);
  void forgetBot(std::string_view id);
  std::string fallbackRoom() const;
  // A bot's plain line (a greeting; not a turn's reply) appended to the conversation's active
  // chat, in memory, on disk and in the unread marks.
  base::Status storePlainLine(conversation* conv, std::string_view author, std::string_view text, base::Time at);
  // Closes the bot's browser session (set by the browser tools; nothing until they exist).
  std::function<void(std::string_view botID)> dropBotBrowser;

  // ==== drafts.cpp =============================================================================

  botConfig& draftConfig(std::string_view botID);
  bool storeBotConfig(std::string_view botID, const botConfig& cfg);
  bool commitInstructions(std::string_view botID);
  // Commits the instructions once their field lost the focus (fieldFocused: the field has it now).
  void flushPrompt(bool fieldFocused);
  std::string textModelLabel(std::string_view provider, std::string_view model) const;
  std::string chatChoice(std::string_view botID) const;
  struct chatMenuEntry {
    std::string value;
    std::string text;
    std::string group;
    bool operator==(const chatMenuEntry&) const = default;
  };
  std::vector<chatMenuEntry> chatMenu(std::string_view botID) const;
  std::string chatMenuText(std::string_view botID, std::string_view value) const;
  std::pair<store::ModelRef, bool> textRefFromLabel(std::string_view label) const;
  bool commitChatModel(std::string_view botID, std::string_view label);
  bool commitBrowser(std::string_view botID);
  bool commitCatalog(std::string_view botID);
  bool commitTasks(std::string_view botID);
  void setTaskEnabled(std::string_view botID, std::string_view taskID, bool on);
  void deleteTask(std::string_view botID, std::string_view taskID);
  void askRoutineEdit(std::string_view title);
  void fillComposer(std::string_view text);

  // ==== notes.cpp ==============================================================================

  void rememberGroup(conversation* conv, const message& msg);
  bool hasMatchingNote(const conversation* conv, const message& msg) const;
  void forgetMatching(conversation* conv, const message& msg);
  bool forget(int64_t noteID);
  bool forgetGroup(conversation* conv, int64_t noteID);

  // ==== unread.cpp =============================================================================

  void SetWatching(bool on);
  // Stores the read positions of the chats that never had one (a first start on a long history
  // has thousands) beside the program, without holding up the window; tick takes the results.
  void migrateRead();
  // Takes the results of that batch once it has finished (wait: waits for it); chats it stored
  // count as stored, the others are written again when caught up or at the next start.
  void settleReadMigration(bool wait);
  void catchUp(conversation* conv);
  // Called by the line writers after a line went into the conversation's active chat.
  void noteArrival(conversation* conv, const message& line);
  // Called after the active chat's lines were replaced (a deletion): recounts that chat.
  void noteLinesChanged(conversation* conv);
  base::Status persistRead(conversation* conv, roomChat* chat);
  void syncBadge();
  int roomUnread(const conversation& conv) const;
  // The kept sum of every chat's count (no walk).
  int unreadTotal() const { return unreadTotal_; }
  // Sums every chat's count afresh: after a load, or after chats or conversations went.
  void recountUnreadTotal();

  // ==== the turn engine: pump.cpp, send.cpp, turn.cpp, deliver.cpp, request.cpp, binding.cpp,
  // ==== hooks.cpp (kept by the turn engine; see turn.h for its free functions) ================

  // -- pump.cpp --
  // The per-frame driver: one "now" (the frame's) for every step, at most kTickPasses passes.
  void tick();
  bool deliverTurn(base::Time now);
  // The same pump without a window: staged replies complete at once, at most kSettlePasses.
  void SettleTasks(base::Time now);
  void SetTaskWake(std::function<void()> wake);

  // -- send.cpp --
  void send(base::Time now);
  struct speakerChoice {
    std::vector<std::string> ids;
    std::string notice;
    bool routed = false;
  };
  speakerChoice targets(const conversation* conv) const;
  void beginRoute(conversation* conv, base::Time now);
  void enqueueMentions(conversation* conv, std::string_view reply);
  void noteSpoken(std::string_view botID);
  std::vector<const member*> membersOf(const conversation* conv) const;
  // The bots among the conversation's members, in member order; the first `most` of them.
  std::vector<std::string> agentIDs(const conversation* conv, size_t most = SIZE_MAX) const;
  // The same bots as agentIDs, as members (each looked up once).
  std::vector<const member*> agents(const conversation* conv, size_t most = SIZE_MAX) const;

  // -- turn.cpp --
  void startTurn(conversation* conv, base::Time now);
  void clearTurn();
  // A turn's notice, shown with its own conversation: at once when that is the active one, else
  // when the user switches to it.
  void turnNoticeIn(std::string_view convID, std::string text);
  base::Context startLiveContext();
  void cancelTurn();
  void resetLive(std::string_view speaker);
  void pullLive();
  void flushAsides(base::Time now);
  std::vector<std::string> takeTurnImages();
  std::vector<std::string> takeTurnVideos();
  bool hasTurnVideo();
  std::vector<toolStep> takeTurnTools();
  std::vector<toolStep> snapshotTurnTools();
  struct turnLists {
    int64_t line = 0;
    std::vector<store::ToolLog> tools;
    std::vector<std::string> images, videos;
  };
  turnLists copyTurnTools();
  void restoreTurnTools(const turnLists& lists);
  void resetTurnTools();
  // The wake callback and live state a run's task is given.
  resultSink sink() const { return resultSink{live, taskWake}; }

  // -- deliver.cpp --
  void completeReply(base::Time now);
  base::Status appendNoted(conversation* conv, std::string_view author, std::string_view text,
                           std::string_view reasoning, std::string_view fallback, std::string_view modelLabel,
                           const std::vector<std::string>& images, base::Time at, bool reply,
                           int64_t* idOut = nullptr);
  base::Status appendAside(conversation* conv, std::string_view author, std::string_view text, base::Time at);
  void deletePendingMessage();
  base::Status swapMessages(conversation* conv, std::vector<message> lines);
  void applyMessages(conversation* conv, roomChat* chat, MessageList lines);
  void dropUnusedImages(conversation* conv, const std::vector<std::string>& names);
  void dropUnusedVideos(conversation* conv, const std::vector<std::string>& names);

  // -- request.cpp --
  // The request of bot B without its lines; the lines come from snap on the run's task.
  agent::Request requestFor(std::string_view botID, const conversation* conv);
  std::shared_ptr<const lineSnapshot> snapshotLines(const conversation* conv) const;
  void prepareTurn(agent::Request* req, std::string_view providerID, preparedMCP* mcp);
  std::vector<std::string> workspacePaths(std::string_view botID, const conversation* conv);
  std::string publicSummary(std::string_view botID) const;
  std::shared_ptr<turnCaches> caches = std::make_shared<turnCaches>();

  // -- binding.cpp --
  struct bound {
    std::shared_ptr<agentkit::ChatBackend> chat;
    bool keyed = false;
    bool ok = false;
    bool stripImages = false;  // no model that answers can see the conversation's images
  };
  // imageAuthors: the authors of lines with pictures, when the caller computed it already.
  bound bindTalk(agent::Request* req, const conversation* conv, std::string_view botID,
                 std::shared_ptr<model::UsedSlot> slot, preparedMCP* mcp = nullptr,
                 const std::set<std::string>* imageAuthors = nullptr);
  bound bindPinned(agent::Request* req, std::string_view botID, preparedMCP* mcp = nullptr);
  std::vector<talkTarget> talkTargets(bool vision) const;
  std::optional<talkTarget> previewTarget() const;
  std::string talkLabel(const conversation* conv, std::string_view botID,
                        const std::set<std::string>* imageAuthors = nullptr) const;
  int64_t modelWindow(std::string_view provider, std::string_view modelID) const;
  bool conversationHasImage(const conversation* conv, std::string_view botID,
                            const std::set<std::string>* imageAuthors = nullptr) const;
  bool visionBlocked(const conversation* conv, std::string_view botID) const;
  const catalogModel* catalogItem(std::string_view provider, std::string_view modelID) const;
  std::string wireModel(std::string_view provider, std::string_view modelID) const;
  std::string modelLabel(std::string_view provider, std::string_view modelID) const;
  bool pinned(std::string_view botID) const;

  // -- hooks.cpp: what later parts (paused runs, scheduled tasks, built-in tools, the browser
  // gate) fill in; each is the least the turn engine needs of them --
  std::shared_ptr<pauses::Store> pauseStore();
  std::string bindTaskPause(agent::Request& req, std::string_view botID, base::Time now);
  void parkPause(std::string_view convID, std::string_view botID, std::shared_ptr<agent::Paused> pause,
                 base::Time now);
  void forgetCheckpoint(std::string_view id);
  void dropResuming(std::string_view botID);
  void reloadBot(std::string_view botID);
  void expirePauses(base::Time now);
  bool startReadyResume(base::Time now);
  bool fireDueTask(base::Time now);
  void beginBrowserRound(bool unattended = false);
  // A typed message answers the waiting question card; resuming the run follows from it.
  void answerHold(const userHold& hold, std::string_view text);
  // Per-frame jobs of other parts (a copy hint that expires, a model list that arrived) run
  // first in tick, with the frame's time.
  std::vector<std::function<void(base::Time)>> tickJobs;
  // The built-in tools of a bot's run; none until the tool set is built. Tests put tools here.
  std::function<base::Result<std::vector<std::shared_ptr<agentkit::Tool>>>(
      std::string_view botID, const conversation* conv, std::shared_ptr<mentionBox> box)>
      builtinTools;

  // ==== holds.cpp, ask.cpp, gate.cpp, tasks.cpp: paused runs, question cards, the browser
  // ==== gate and scheduled tasks ===============================================================

  // -- holds.cpp --
  std::filesystem::path holdsPath() const;
  // Replaces pauses/holds.json; a failure sets notice.
  void saveHolds();
  void fireNotice(const userHold& h);
  // Stores the answer of a waiting hold and resumes it when the workbench is idle.
  void answerHold(std::string_view holdID, const pauses::Answer& answer);
  void resumeHold(std::string_view holdID, base::Time now);
  void dropSkipped(std::string_view botID, std::string_view taskID);
  const userHold* holdByID(std::string_view id) const { return holds.find(id); }
  // After loadHolds (and the conversations): counts the holds' reserved line ids, settles holds
  // left resuming, and sweeps checkpoints no hold names when the file was read cleanly.
  void settleLoadedHolds();

  // -- ask.cpp --
  // A click on an option of a question card: answers at once on a single choice card without
  // free text, else marks (or, with several allowed, toggles) the option in the draft.
  void chooseAskOption(std::string_view holdID, int index);
  // The card's "提交回答": the draft becomes the hold's answer when it holds one.
  void submitAsk(std::string_view holdID);

  // -- gate.cpp --
  // The function a gate asks the user through: the live turn's question, waited on by the run.
  askFunc browserAsker();
  void answerBrowser(bool allowed);
  bool hasBrowserAsk();
  std::optional<browser::Action> browserAskAction();

  // -- tasks.cpp --
  bool putTaskLastRun(std::string_view botID, std::string_view taskID, std::string_view date, bool skipped);
  struct activityLine {
    std::string text;
    const member* who = nullptr;
  };
  activityLine activityStatus();

 private:
  std::shared_ptr<BadgeSink> badgeSink_;
  // The sum of every chat's unread count, changed with the counts (unread.cpp).
  int unreadTotal_ = 0;
  struct readBatch;
  std::shared_ptr<readBatch> readBatch_;
  // A chat's count set to n, the sum following it.
  void setUnread(roomChat& chat, int n);
  // The sidebar's order as last computed, for the query it was made for. It is made again when
  // listChanged was called, or the list itself was replaced, grew or shrank; checking that costs
  // nothing per conversation.
  struct visibleKept {
    bool made = false;
    std::string query;
    const conversation* base = nullptr;
    size_t count = 0;
    size_t members = 0;
    std::vector<conversation*> rows;  // good while base and count are the list's
  };
  visibleKept visible_;
  // The bots sorted by name, with the number of members they were made from.
  struct botsKept {
    bool made = false;
    size_t members = 0;
    std::vector<const member*> list;
  };
  mutable botsKept bots_;
  // Where each conversation sat when last looked up: checked on every use, rebuilt on a miss, so a
  // frame's many look-ups by id do not each walk the whole list.
  struct idHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, idHash, std::equal_to<>> byID_;
  // The scheduler's last answer for each task, by bot and the task's place in its list: asked in
  // every frame, it is worked out again only when the task or the second changed.
  struct keptDue {
    bool made = false;
    int64_t sec = 0;
    bool frac = false, utc = false;
    store::Task task;
    store::TaskSlot due;
  };
  std::unordered_map<std::string, std::vector<keptDue>> taskDues_;
  store::TaskSlot dueOf(std::vector<keptDue>& kept, size_t i, const store::Task& task, base::Time now);
  // Writes a bot's config under its writer lock: change is applied to the committed config read
  // afresh from bot.json, so what a running turn wrote meanwhile stays.
  bool commitPart(std::string_view botID, const std::function<void(botConfig&)>& change, std::string* noticeField);
  std::string memberName(std::string_view id) const;
  std::string memberColor(std::string_view id) const;
};

// Builds the state from the data folder; every failure is returned unchanged and no state.
base::Result<std::unique_ptr<App>> Open(const std::filesystem::path& root,
                                        std::shared_ptr<FrameServices> frame = nullptr);

// ---- Free helpers ------------------------------------------------------------------------------

// pauses/holds.json's bytes; the note a skipped hold leaves in its chat.
std::string encodeHolds(const std::vector<userHold>& holds);
std::string encodeHolds(const holdList& holds);
std::string skippedResult(const pauses::Card& card);

botConfig configFromBot(const store::Bot& b);
botConfig cloneConfig(const botConfig& c);
bool sameConfig(const botConfig& a, const botConfig& b);
bool sameTasks(const std::vector<store::Task>& a, const std::vector<store::Task>& b);
std::vector<catalogModel> modelsFromProviders(const std::vector<store::ProviderInfo>& providers);
std::vector<catalogModel> fallbackModels();
bool lanesEqual(const store::Lanes& a, const store::Lanes& b);
std::string normalizeAppearance(std::string_view s);
base::Time parseUpdateChecked(std::string_view s);
std::string formatUpdateChecked(const base::Time& t);

std::string oneLine(std::string_view text);
// oneLine cut after max code points, with "…" when something was left out.
std::string oneLine(std::string_view text, size_t max);
// More than the widest one-line preview shows at its narrowest characters.
inline constexpr size_t kPreviewChars = 160;
std::string conversationWhen(const base::Time& t, const base::Time& now);
bool sameMinute(const base::Time& a, const base::Time& b);
// "" when acceptable, else the message.
std::string validateName(std::string_view name);
std::string helloLine(std::string_view botName);
std::string unreadText(int count);
// Counts a chat's unread lines afresh (after a load or a rewrite of its lines).
void recountUnread(roomChat& chat);
// Whether a line by this author can be unread: a bot's line, never the user's or an authorless one.
bool countsUnread(std::string_view author);
// The swatch ids new bots take in turn (the faces' fixed order).
const std::vector<std::string>& botSwatches();

}  // namespace workbench
