#pragma once
// The error of the browser automation that a user or the model may read: a finished Chinese
// sentence, carried unchanged. Any other error of this package is a diagnostic that callers
// replace with a sentence of their own.
#include <string>
#include <utility>

#include "base/error.h"

namespace browser {

// Marks an error value as a readable sentence.
inline constexpr int kMessageCode = 0x4B4D;

base::Error message(std::string text);
inline tl::unexpected<base::Error> say(std::string text) { return tl::unexpected<base::Error>(message(std::move(text))); }

// The sentence and true when err is a message, else empty and false.
std::pair<std::string, bool> Text(const base::Error& err);

// Sentences of the browser automation.
inline constexpr const char* kNoChrome = "这台电脑上没有找到 Chrome。";
inline constexpr const char* kOnlyWeb = "只能打开 http 或 https 网页。";
inline constexpr const char* kNoProfileDir = "不能创建浏览器配置目录。";
inline constexpr const char* kNotStarted = "浏览器没有启动。";
inline constexpr const char* kEndedEarly = "浏览器没有启动。这个配置目录可能已经有一个没有开调试端口的 Chrome。";
inline constexpr const char* kNoResponse = "浏览器没有响应。";
inline constexpr const char* kNoProfile = "还没有浏览器配置目录。";
inline constexpr const char* kQuitting = "程序正在退出。";
inline constexpr const char* kBusy = "这个浏览器配置已经有一个 Chrome 在用，但调试端口没有响应。";
inline constexpr const char* kNotConnected = "浏览器没有连上。";
inline constexpr const char* kNotOpened = "页面没有打开。";
inline constexpr const char* kNotRead = "没有读到页面。";
inline constexpr const char* kReadFirst = "先读取页面，再按编号操作。";
inline constexpr const char* kTooLong = "这段文字太长。";
inline constexpr const char* kNoShot = "没有截到页面。";
inline constexpr const char* kShotTooBig = "截图太大。";
inline constexpr const char* kClicked = "已点击。页面还在变化，可以再读取一次。";
inline constexpr const char* kTyped = "已输入。页面还在变化，可以再读取一次。";
// A click or typing whose script threw on a live page did not happen.
inline constexpr const char* kClickFailed = "点击没有成功，页面脚本出错。";
inline constexpr const char* kTypeFailed = "输入没有成功，页面脚本出错。";

}  // namespace browser
