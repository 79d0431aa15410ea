// Recording what a client and an instrument say to each other, as a device
// file that instsim can replay: every query with the replies it got, in
// turn, binary blocks included byte for byte, and every command that got no
// reply.
//
// Recorder is shared by the relay's connections and is thread-safe.
// SessionLog pairs one connection's queries with its replies; one per
// connection, not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "instsim/reply_stream.h"

namespace instsim {

class Recorder {
 public:
  // `path`: the device file written by Save. `source`: where the dialogues
  // came from (HOST:PORT), for the file's description.
  Recorder(std::string path, std::string source, std::string termination = "\n");
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // A command that got no reply (a write, or a query left unanswered).
  void AddCommand(const std::string& line);
  // A query and the reply it got.
  void AddDialogue(const std::string& query, const SplitReply& reply);

  // The device file so far.
  std::string ToYaml() const;
  // Writes ToYaml() to the path (through a temporary file, so a reader
  // never sees half a file). Throws std::string on failure.
  void Save() const;

  const std::string& path() const { return path_; }

 private:
  struct Entry {
    std::string command;              // in NormalizeCommand form
    std::vector<SplitReply> replies;  // empty: a command without reply
  };
  Entry* Find(const std::string& command);

  const std::string path_;
  const std::string source_;
  const std::string termination_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;           // in the order first seen
  std::map<std::string, size_t> index_;  // command -> entries_ index
};

class SessionLog {
 public:
  // A query still waiting `reply_wait` when the client sends its next line
  // is taken as unanswered (an instrument answers nothing to a query it does
  // not know), so that a later reply is not paired with it.
  SessionLog(Recorder& recorder, std::chrono::milliseconds reply_wait);
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  void OnCommand(const std::string& line, std::chrono::steady_clock::time_point now);
  void OnReply(const SplitReply& reply);
  // The connection ended: queries still waiting are recorded as unanswered.
  void OnClose();

 private:
  struct Pending {
    std::string query;
    std::chrono::steady_clock::time_point sent;
  };
  Recorder& recorder_;
  const std::chrono::milliseconds reply_wait_;
  std::vector<Pending> pending_;  // oldest first
};

}  // namespace instsim
