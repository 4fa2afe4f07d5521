// A loopback server that answers the HTTPS client's operations from a script, and remembers what each request
// carried inside the sealed channel: method, path with query (below /api/v1) and JSON body.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/https/http_zelvon_api.h"
#include "support/loopback_server.h"
#include "support/run_task.h"

namespace zelvon {

using namespace Qt::StringLiterals;

inline std::vector<QString> texts(std::initializer_list<const char*> list) {
    std::vector<QString> result;
    for (const char* text : list)
        result.push_back(QString::fromUtf8(text));
    return result;
}

} // namespace zelvon

namespace zelvon::test {

struct SeenRequest {
    std::string method;
    // Below /api/v1, with "?" and the query when there is one.
    std::string target;
    // The body as sent; null without one.
    Json body;
    bool hasBody = false;

    std::string line() const { return method + " " + target; }
};

struct ScriptedAnswer {
    int status = 200;
    Json body = Json::object();
};

inline ScriptedAnswer refusal(int status, const char* code) {
    return {status, Json{{"error", {{"code", code}, {"message", "refused"}}}}};
}

class OpsServer : public ::testing::Test {
protected:
    LoopbackServer server;
    ManualClock clock;
    std::unique_ptr<HttpZelvonApi> api;
    std::vector<SeenRequest> seen;
    // Answers one request; the default answers an empty object.
    std::function<ScriptedAnswer(const SeenRequest&)> respond = [](const SeenRequest&) { return ScriptedAnswer{}; };

    void SetUp() override {
        server.setHandler([this](const LoopbackRequest& request) {
            SeenRequest one;
            if (request.opened) {
                one.method = request.opened->method;
                one.target = request.opened->pathWithQuery().substr(std::string("/api/v1").size());
                one.hasBody = !request.opened->body.empty();
                one.body = request.json();
            }
            seen.push_back(one);
            const ScriptedAnswer answer = respond(one);
            return LoopbackServer::sealed(request, answer.status, answer.body);
        });
        api = std::make_unique<HttpZelvonApi>(server.baseUrl(), std::vector{server.channelPin()}, clock);
    }

    template <typename T> decltype(auto) run(QCoro::Task<T>&& task) { return runTask(std::move(task)); }

    template <typename T> ApiException failureOf(QCoro::Task<T>&& task) {
        try {
            runTask(std::move(task));
        } catch (const ApiException& error) {
            return error;
        }
        ADD_FAILURE() << "the operation did not fail";
        return ApiException(QString());
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        for (const SeenRequest& request : seen)
            result.push_back(request.line());
        return result;
    }
};

} // namespace zelvon::test
