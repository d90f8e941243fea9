// The profile HTML report: a profile as one compact JSON document in which
// every repeated text, metadata list, step and activity list is stored once
// and named by a small id, placed into the viewer page (viewer/).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_index.hpp"
#include "common/progress.hpp"
#include "package/profile_report.hpp"

namespace zuv::cli {

// Texts in the order they were first met; the index finds a text's id.
using StringTable = std::vector<std::string_view>;
using StringIndex = TextIndex;

// The id of `text`, appended to the table when it is new. The table refers
// to the text, which must outlive it.
std::uint32_t intern_string(StringTable& strings, StringIndex& index, std::string_view text);

// Receives a page or document in pieces, in order.
using Sink = std::function<void(std::string_view)>;

// The profile document, compact, with "<", ">" and "&" written as \u003c,
// \u003e and \u0026 so that it can stand inside a script element. The same
// profile always gives the same bytes.
std::string profile_document(const package::ProfileReport& report);

// The viewer page with the document in place of its placeholder.
std::string render_profile_html(const package::ProfileReport& report);

// The same texts, handed to `sink` in pieces of about a megabyte. Every
// table is built before the first piece, so nothing reaches the sink when
// building fails. The samples written so far go to `progress`, if any, as a
// stage "writing", whenever a piece is handed on.
void write_profile_document(const package::ProfileReport& report, const Sink& sink, Progress* progress = nullptr);
void write_profile_html(const package::ProfileReport& report, const Sink& sink, Progress* progress = nullptr);

}  // namespace zuv::cli
