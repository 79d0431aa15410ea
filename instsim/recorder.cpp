/*
 * Turns live traffic into a device file. SessionLog queues one connection's unanswered queries and
 * hands each to Recorder, as a dialogue once a reply arrives, or as a bare command when it expires
 * or the connection closes. Recorder merges these into one mutex-guarded table keyed by normalized
 * command, which ToYaml renders and Save writes to disk. OnClose has to be called when a
 * connection ends, or queries still queued will be missing from the recording.
 */
#include "instsim/recorder.h"

#include <cstdio>
#include <fstream>

#include <yaml-cpp/yaml.h>

#include "instsim/base64.h"
#include "instsim/block.h"
#include "instsim/scpi.h"

namespace instsim {
namespace {

// Accepts tab and 0x20 to 0x7E; a newline or any UTF-8 multibyte character fails. The unsigned
// copy matters where char is signed, since bytes from 0x80 up would otherwise be negative.
bool Printable(const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u > 0x7E) return false;
  }
  return true;
}

void EmitReply(YAML::Emitter& out, const SplitReply& reply) {
  if (reply.binary) {
    const BlockExtent extent = FindBlockExtent(reply.bytes);
    const std::string payload = reply.bytes.substr(extent.header_size);
    // The short block form stores only the payload, so it is used only if BlockHeader rebuilds the
    // very same header. For "#3002ab" the payload is two bytes and the header "#3002" has padding
    // digits, so the reply falls through to plain base64.
    if (reply.bytes.compare(0, extent.header_size, BlockHeader(payload.size())) == 0) {
      out << YAML::Flow << YAML::BeginMap << YAML::Key << "block" << YAML::Value << YAML::BeginMap
          << YAML::Key << "bytes" << YAML::Value << payload.size() << YAML::Key << "base64"
          << YAML::Value << EncodeBase64(payload) << YAML::EndMap << YAML::EndMap;
      return;
    }
    // A header with more digits than needed: kept whole, so replay sends the same bytes.
  }
  if (!reply.binary && Printable(reply.bytes)) {
    // Quoting keeps characters such as '#' and ':' and outer spaces from being read as YAML
    // syntax.
    out << YAML::DoubleQuoted << reply.bytes;
    return;
  }
  out << YAML::Flow << YAML::BeginMap << YAML::Key << "base64" << YAML::Value
      << EncodeBase64(reply.bytes) << YAML::EndMap;
}

}  // namespace

Recorder::Recorder(std::string path, std::string source, std::string termination)
    : path_(std::move(path)), source_(std::move(source)), termination_(std::move(termination)) {}

// Finds or creates the entry; the caller must hold mutex_. The pointer is good only until the next
// insertion, because entries_ may reallocate, which is also why index_ stores positions. The
// position is taken before push_back, when size() is still the new entry's index.
Recorder::Entry* Recorder::Find(const std::string& command) {
  auto it = index_.find(command);
  if (it != index_.end()) return &entries_[it->second];
  index_.emplace(command, entries_.size());
  entries_.push_back(Entry{command, {}});
  return &entries_.back();
}

void Recorder::AddCommand(const std::string& line) {
  const std::string command = NormalizeCommand(line);
  // Only what a device file can hold again: text, and a header it can match.
  if (command.empty() || !Printable(command)) return;
  try {
    CompileHeader(SplitCommand(command).header);
  } catch (const std::string&) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Find(command);  // a command seen answered before stays a query
}

void Recorder::AddDialogue(const std::string& query, const SplitReply& reply) {
  const std::string command = NormalizeCommand(query);
  // An oversized reply has no bytes to replay, so it adds nothing, not even an entry for its
  // query.
  if (command.empty() || !Printable(command) || reply.too_large) return;
  try {
    CompileHeader(SplitCommand(command).header);
  } catch (const std::string&) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Find(command)->replies.push_back(reply);
}

std::string Recorder::ToYaml() const {
  std::lock_guard<std::mutex> lock(mutex_);
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "description" << YAML::Value
      << ("recorded by instsim --record from " + source_);
  out << YAML::Key << "termination" << YAML::Value << YAML::Flow << YAML::BeginMap << YAML::Key
      << "read" << YAML::Value << YAML::DoubleQuoted << termination_ << YAML::Key << "write"
      << YAML::Value << YAML::DoubleQuoted << termination_ << YAML::EndMap;
  out << YAML::Key << "dialogues" << YAML::Value << YAML::BeginSeq;
  for (const Entry& entry : entries_) {
    out << YAML::BeginMap;
    if (entry.replies.empty()) {
      out << YAML::Key << "command" << YAML::Value << YAML::DoubleQuoted << entry.command;
    } else {
      out << YAML::Key << "query" << YAML::Value << YAML::DoubleQuoted << entry.command;
      // Identical replies collapse into a single "reply"; differing ones become a "replies" list
      // in the order received. FREQ:CENT? answered 1000000 and then 2500000 gives a list of two.
      // Binary is compared too, since it decides how the bytes are emitted.
      bool same = true;
      for (const SplitReply& r : entry.replies) {
        same = same && r.bytes == entry.replies[0].bytes && r.binary == entry.replies[0].binary;
      }
      if (same) {
        out << YAML::Key << "reply" << YAML::Value;
        EmitReply(out, entry.replies[0]);
      } else {
        out << YAML::Key << "replies" << YAML::Value << YAML::BeginSeq;
        for (const SplitReply& r : entry.replies) EmitReply(out, r);
        out << YAML::EndSeq;
      }
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  // The emitter keeps errors as state instead of throwing, so it has to be asked before its text
  // is used.
  if (!out.good()) throw "cannot write the recording: " + out.GetLastError();
  return std::string(out.c_str()) + "\n";
}

void Recorder::Save() const {
  // ToYaml takes mutex_ itself, and the mutex is not recursive, so Save must not hold it here.
  const std::string text = ToYaml();
  const std::string temporary = path_ + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) throw "cannot write " + temporary;
    file << text;
    // Buffered data may fail only when it is flushed, so the stream is tested again afterwards.
    // The scope then closes the file before the rename.
    file.flush();
    if (!file) throw "cannot write " + temporary;
  }
  if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw "cannot replace " + path_;
  }
}

SessionLog::SessionLog(Recorder& recorder, std::chrono::milliseconds reply_wait)
    : recorder_(recorder), reply_wait_(reply_wait) {}

void SessionLog::OnCommand(const std::string& line, std::chrono::steady_clock::time_point now) {
  // Entries are oldest first, so the loop can stop at the first one still within reply_wait_.
  // Expiry happens only here: a late reply that arrives before the client's next line is still
  // paired with its query.
  while (!pending_.empty() && now - pending_.front().sent >= reply_wait_) {
    recorder_.AddCommand(pending_.front().query);
    pending_.erase(pending_.begin());
  }
  const CommandLine command = SplitCommand(line);
  if (command.header.empty()) return;
  if (command.query) {
    pending_.push_back(Pending{line, now});
  } else {
    recorder_.AddCommand(line);
  }
}

void SessionLog::OnReply(const SplitReply& reply) {
  if (pending_.empty()) return;  // nothing asked for it
  recorder_.AddDialogue(pending_.front().query, reply);
  // The query is removed even when the recorder rejected the dialogue, which keeps later replies
  // matched to their own queries.
  pending_.erase(pending_.begin());
}

void SessionLog::OnClose() {
  for (const Pending& p : pending_) recorder_.AddCommand(p.query);
  pending_.clear();
}

}  // namespace instsim
