/*
 * Keeps, under one mutex, a table from (host, port) to the libraries imported there and the server
 * run that holds them. On a reconnect the caller asks for the list, repeats the imports, then
 * marks the new run: with imports taken by run "A", run "B" gets them all until it is marked, then
 * none.
 */
#include "halvo/server_record.h"

#include <map>
#include <mutex>
#include <utility>

namespace halvo {

namespace {

struct Server {
  std::string instance;  // the run that holds `imports`
  std::vector<ImportedLibrary> imports;
};

struct Records {
  std::mutex mu;
  std::map<std::pair<std::string, uint16_t>, Server> servers;
};

Records& TheRecords() {
  static Records* records = new Records;  // never destroyed: used until the very end
  return *records;
}

}  // namespace

void RecordImport(const std::string& host, uint16_t port, const ImportedLibrary& library,
                  const std::string& instance) {
  Records& r = TheRecords();
  std::lock_guard<std::mutex> lock(r.mu);
  Server& server = r.servers[{host, port}];
  if (!instance.empty()) server.instance = instance;
  // A repeated import keeps its first place, so the order of replay stays that of first import.
  for (const ImportedLibrary& known : server.imports) {
    if (known.kind == library.kind && known.path == library.path) return;
  }
  server.imports.push_back(library);
}

std::vector<ImportedLibrary> ImportsToRepeat(const std::string& host, uint16_t port,
                                             const std::string& instance) {
  Records& r = TheRecords();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.servers.find({host, port});
  if (instance.empty() || it == r.servers.end() || it->second.instance == instance) return {};
  // Returned as a copy, so the caller can repeat the imports without holding the lock.
  return it->second.imports;
}

void MarkImported(const std::string& host, uint16_t port, const std::string& instance) {
  Records& r = TheRecords();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.servers.find({host, port});
  if (it != r.servers.end() && !instance.empty()) it->second.instance = instance;
}

}  // namespace halvo
