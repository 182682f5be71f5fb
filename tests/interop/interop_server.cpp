// A small MCP server for the interoperability test: our library's routes on
// 127.0.0.1 with a test tool, a failing tool, and a route that makes the
// server announce a changed tool list. Prints "PORT <n>" once it listens and
// runs until SIGTERM or SIGINT.
//
// Usage: mcp_interop_server [--heartbeat-ms N]
#include "mcp/server.h"
#include "mcp/transport_sse.h"
#include "mcp/transport_streamable.h"
#include "pkg/web/server.h"
#include "pkg/web/web.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::chrono::milliseconds heartbeat(30000);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--heartbeat-ms") == 0) heartbeat = std::chrono::milliseconds(std::atoi(argv[i + 1]));
  }
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  mcp::ServerOptions opts;
  opts.capabilities.resources = mcp::ServerCapabilities::Resources{false, false};
  opts.capabilities.prompts = mcp::ServerCapabilities::ListChanged{false};
  opts.capabilities.tools = mcp::ServerCapabilities::ListChanged{true};
  opts.capabilities.logging = true;
  mcp::Server server({"ruzivirar/everything", "1.0.0"}, std::move(opts));

  mcp::Tool echo;
  echo.name = "echo";
  echo.description = "Answers its text.";
  echo.input_schema = mcp::Json{{"type", "object"},
                                {"properties", mcp::Json{{"text", mcp::Json{{"type", "string"}}}}},
                                {"required", mcp::Json::array({"text"})}};
  server.AddTool(echo, mcp::SyncTool([](const mcp::CallContext&, const mcp::CallToolRequest& req) {
    std::string text = req.arguments.is_object() ? req.arguments.value("text", std::string()) : std::string();
    return mcp::ToolOutcome{mcp::CallToolResult::Text(text), {}};
  }));
  mcp::Tool fail;
  fail.name = "fail";
  fail.description = "Always fails.";
  server.AddTool(fail, mcp::SyncTool([](const mcp::CallContext&, const mcp::CallToolRequest&) {
    return mcp::ToolOutcome{mcp::CallToolResult::Text("tool failed on purpose", true), {}};
  }));

  mcp::StreamableOptions sopts;
  sopts.heartbeat = heartbeat;
  mcp::StreamableTransport streamable(server, sopts);
  mcp::SSEOptions eopts;
  eopts.keep_alive = heartbeat;
  mcp::SSETransport sse(server, eopts);

  web::Engine engine;
  streamable.Mount(engine, "/mcp");
  streamable.Mount(engine, "/proxy");
  sse.Mount(engine, "/sse", "/message");
  engine.POST("/trigger-list-changed", web::Sync([&server](web::Context& c) {
    c.JSON(200, mcp::Json{{"reached", server.NotifyToolListChanged()}});
  }));

  web::Server http(engine);
  uint16_t port = http.ListenTCP("127.0.0.1", 0);
  std::printf("PORT %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  streamable.Close();
  sse.Close();
  http.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return 0;
}
