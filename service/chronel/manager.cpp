/*
 * Keeps the process-wide LogManager and the path it will open, both under one mutex.
 */
#include "service/chronel/manager.h"

#include <mutex>

namespace chronel {
namespace {

std::mutex g_mu;
std::string g_path = "tessel-log.db";  // guarded by g_mu
std::shared_ptr<LogManager>& Instance() {
  static std::shared_ptr<LogManager> instance;  // guarded by g_mu
  return instance;
}

}  // namespace

std::shared_ptr<LogManager> GetLogManager() {
  std::lock_guard lock(g_mu);
  auto& inst = Instance();
  // Opening under the lock makes concurrent first callers wait and share one instance.
  if (!inst) inst = std::make_shared<LogManager>(NewRepo(g_path));
  return inst;
}

bool UseDatabaseForTest(std::string path) {
  std::lock_guard lock(g_mu);
  if (Instance()) return false;
  g_path = std::move(path);
  return true;
}

}  // namespace chronel
