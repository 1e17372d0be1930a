// The change notifier end to end: passes reach real gRPC clients through
// `ResourceUpdateReactor` streams served on a loopback port.
//
// Until the asynchronous API service exists, a small callback service here
// serves `ListenResourceChange` the way it will: one reactor per stream,
// registered with the notifier before gRPC gets it. The tests run the passes
// themselves in place of the notifier thread.
//
// A server interceptor can hold the writes and finishes of the streams: a
// held write is a write in flight (its completion is not reported until the
// test lets it go), which orders a pass during a write without any timing.
//
// The orders of gRPC's reports that a live call cannot be made to show (a
// failed write reported before the cancel) are played to a stream bound to a
// stand-in for gRPC's writer, which records what the stream asks of it.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "zelkoapi_async_service.grpc.pb.h"
#include "zelkoserver/service/resource_update_reactor.h"
#include "zelkoserver/state/resource_update_notifier.h"

namespace {

using zkapi::ResourceChangeInfo;
using zkapi::ResourceType;
using Hook = grpc::experimental::InterceptionHookPoints;

// What the interceptor saw of the server's outgoing batches, and the batches
// it holds back.
struct SendLog {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    std::vector<grpc::experimental::InterceptorBatchMethods*> held;
    int messages = 0;
    std::vector<grpc::Status> statuses;

    // Lets every held batch go, in the order they were held, and holds no more.
    void release() {
        std::vector<grpc::experimental::InterceptorBatchMethods*> batches;
        {
            std::lock_guard lock(mutex);
            hold = false;
            batches.swap(held);
        }
        for (auto* batch : batches) {
            batch->Proceed();
        }
    }
    int message_count() {
        std::lock_guard lock(mutex);
        return messages;
    }
    std::vector<grpc::StatusCode> status_codes() {
        std::lock_guard lock(mutex);
        std::vector<grpc::StatusCode> codes;
        for (const auto& status : statuses) {
            codes.push_back(status.error_code());
        }
        return codes;
    }
};

class HoldingInterceptor : public grpc::experimental::Interceptor {
  public:
    explicit HoldingInterceptor(SendLog* log) : log_(log) {}
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
        const bool message = methods->QueryInterceptionHookPoint(Hook::PRE_SEND_MESSAGE);
        const bool status = methods->QueryInterceptionHookPoint(Hook::PRE_SEND_STATUS);
        if (message || status) {
            std::lock_guard lock(log_->mutex);
            log_->messages += message ? 1 : 0;
            if (status) {
                log_->statuses.push_back(methods->GetSendStatus());
            }
            if (log_->hold) {
                log_->held.push_back(methods);
                log_->changed.notify_all();
                return;
            }
        }
        methods->Proceed();
    }

  private:
    SendLog* log_;
};

class HoldingInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
  public:
    explicit HoldingInterceptorFactory(SendLog* log) : log_(log) {}
    grpc::experimental::Interceptor* CreateServerInterceptor(
        grpc::experimental::ServerRpcInfo*) override {
        return new HoldingInterceptor(log_);
    }

  private:
    SendLog* log_;
};

// Serves the stream as the asynchronous API service will.
class ListenService : public zkapi::ZelkoAsyncAPI::CallbackService {
  public:
    explicit ListenService(std::shared_ptr<ResourceUpdateNotifier> notifier)
        : notifier_(std::move(notifier)) {}

    grpc::ServerWriteReactor<ResourceChangeInfo>* ListenResourceChange(
        grpc::CallbackServerContext* context, const zkapi::Void*) override {
        std::lock_guard lock(mutex_);
        ++opened_;
        opened_changed_.notify_all();
        if (!refusal_.empty()) {
            return new ResourceUpdateAbortReactor(
                grpc::Status(grpc::StatusCode::UNAVAILABLE, refusal_));
        }
        auto* reactor = new ResourceUpdateReactor(context);
        reactor->set_notifier(notifier_);
        last_stream_ = reactor;
        return reactor;
    }

    // Streams opened from now on are refused with `message`.
    void refuse_with(const std::string& message) {
        std::lock_guard lock(mutex_);
        refusal_ = message;
    }
    // The last stream served, as the notifier sees it; valid while its
    // client keeps it open.
    ResourceUpdateListener* last_stream() {
        std::lock_guard lock(mutex_);
        return last_stream_;
    }

    // Waits (real time guard, no ordering) until `count` streams were opened.
    bool wait_opened(int count) {
        std::unique_lock lock(mutex_);
        return opened_changed_.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return opened_ >= count; });
    }

  private:
    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    std::mutex mutex_;
    std::condition_variable opened_changed_;
    int opened_ = 0;
    std::string refusal_;
    ResourceUpdateListener* last_stream_ = nullptr;
};

struct ClientStream {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<ResourceChangeInfo>> reader;

    // The next message's types; empty when the stream ended instead.
    std::vector<int> read_types() {
        ResourceChangeInfo info;
        if (!reader->Read(&info)) {
            return {};
        }
        return {info.types().begin(), info.types().end()};
    }
};

class ChangeNotifier : public ::testing::Test {
  protected:
    void SetUp() override {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(&service_);
        std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
            factories;
        factories.push_back(std::make_unique<HoldingInterceptorFactory>(&sends_));
        builder.experimental().SetInterceptorCreators(std::move(factories));
        server_ = builder.BuildAndStart();
        ASSERT_TRUE(server_);
        ASSERT_NE(port_, 0);
        stub_ = zkapi::ZelkoAsyncAPI::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    }

    void TearDown() override {
        sends_.release();
        for (auto& stream : streams_) {
            stream->context.TryCancel();
            stream->reader->Finish();
        }
        streams_.clear();
        // Cancels whatever is still open; every reactor is done and deleted
        // when Shutdown returns.
        server_->Shutdown(std::chrono::system_clock::now());
        server_->Wait();
    }

    // Opens a stream and waits until the server has registered it.
    ClientStream& open_stream() {
        auto stream = std::make_unique<ClientStream>();
        stream->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        stream->reader = stub_->ListenResourceChange(&stream->context, zkapi::Void());
        streams_.push_back(std::move(stream));
        EXPECT_TRUE(service_.wait_opened(static_cast<int>(streams_.size())));
        return *streams_.back();
    }

    // Waits until the interceptor holds `count` batches.
    bool wait_held(size_t count) {
        std::unique_lock lock(sends_.mutex);
        return sends_.changed.wait_for(lock, std::chrono::seconds(60),
                                       [&] { return sends_.held.size() >= count; });
    }

    // Pushes `types`, then runs one pass as the notifier thread would.
    void push_and_pass(const std::vector<ResourceType>& types) {
        notifier_->push_changes(types);
        notifier_->notify_listeners();
    }

    // Waits until a stream was done and left the notifier.
    ::testing::AssertionResult wait_removed() {
        return zelko::testing::eventually([&] {
            return log_.has(spdlog::level::debug, "[ResourceUpdateNotifier] Listener removed.");
        });
    }

    zelko::testing::LogCapture log_;
    std::shared_ptr<ResourceUpdateNotifier> notifier_ = std::make_shared<ResourceUpdateNotifier>();
    ListenService service_{notifier_};
    SendLog sends_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    std::unique_ptr<zkapi::ZelkoAsyncAPI::Stub> stub_;
    std::vector<std::unique_ptr<ClientStream>> streams_;
};

const std::vector<int> kPdVdCc = {zkapi::ZELKO_PD, zkapi::ZELKO_VD, zkapi::ZELKO_CC};

TEST_F(ChangeNotifier, OnePassGivesEveryStreamOneMessageWithEachKindOnce) {
    ClientStream& first = open_stream();
    ClientStream& second = open_stream();
    notifier_->push_changes({zkapi::ZELKO_VD, zkapi::ZELKO_PD});
    push_and_pass({zkapi::ZELKO_VD, zkapi::ZELKO_CC});
    EXPECT_EQ(first.read_types(), kPdVdCc);
    EXPECT_EQ(second.read_types(), kPdVdCc);
    // Exactly one message came of it: the next one read is the next pass's.
    push_and_pass({zkapi::ZELKO_ET});
    EXPECT_EQ(first.read_types(), std::vector<int>{zkapi::ZELKO_ET});
    EXPECT_EQ(second.read_types(), std::vector<int>{zkapi::ZELKO_ET});
    EXPECT_TRUE(log_.has(spdlog::level::debug,
                         "[ResourceNotifier] Push resource change types: ZELKO_PD ZELKO_VD "
                         "ZELKO_CC "));
}

TEST_F(ChangeNotifier, AnEmptyPassSendsNothing) {
    ClientStream& stream = open_stream();
    notifier_->notify_listeners();
    push_and_pass({zkapi::ZELKO_DG});
    // Had the empty pass sent a message, it would be read first.
    EXPECT_EQ(stream.read_types(), std::vector<int>{zkapi::ZELKO_DG});
    EXPECT_EQ(sends_.message_count(), 1);
}

TEST_F(ChangeNotifier, AStreamHearsOfPushesMadeBeforeItOpenedUntilThePass) {
    notifier_->push_changes({zkapi::ZELKO_PD});
    ClientStream& between = open_stream();
    notifier_->notify_listeners();
    EXPECT_EQ(between.read_types(), std::vector<int>{zkapi::ZELKO_PD});
    // Opened after the pass: nothing of it, only what follows.
    ClientStream& after = open_stream();
    push_and_pass({zkapi::ZELKO_SD});
    EXPECT_EQ(after.read_types(), std::vector<int>{zkapi::ZELKO_SD});
    EXPECT_EQ(between.read_types(), std::vector<int>{zkapi::ZELKO_SD});
}

TEST_F(ChangeNotifier, APassDuringAWriteIsQueuedAndWrittenAfterIt) {
    ClientStream& stream = open_stream();
    sends_.hold = true;
    push_and_pass({zkapi::ZELKO_PD});
    ASSERT_TRUE(wait_held(1));
    push_and_pass({zkapi::ZELKO_DG});
    push_and_pass({zkapi::ZELKO_VD});
    // The first write has not completed: the others wait in the queue.
    EXPECT_EQ(sends_.message_count(), 1);
    sends_.release();
    EXPECT_EQ(stream.read_types(), std::vector<int>{zkapi::ZELKO_PD});
    EXPECT_EQ(stream.read_types(), std::vector<int>{zkapi::ZELKO_DG});
    EXPECT_EQ(stream.read_types(), std::vector<int>{zkapi::ZELKO_VD});
    EXPECT_EQ(sends_.message_count(), 3);
}

TEST_F(ChangeNotifier, ACancelledStreamIsFinishedCancelledAndRemoved) {
    ClientStream& stream = open_stream();
    stream.context.TryCancel();
    ResourceChangeInfo info;
    EXPECT_FALSE(stream.reader->Read(&info));
    EXPECT_EQ(stream.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    ASSERT_TRUE(wait_removed());
    EXPECT_EQ(sends_.status_codes(), std::vector<grpc::StatusCode>{grpc::StatusCode::CANCELLED});
    streams_.clear();
    // The removed stream is no longer a listener: a pass reaches nobody.
    push_and_pass({zkapi::ZELKO_PD});
    EXPECT_EQ(sends_.message_count(), 0);
}

TEST_F(ChangeNotifier, AClientGoneMidWriteIsFinishedOnce) {
    ClientStream& stream = open_stream();
    sends_.hold = true;
    push_and_pass({zkapi::ZELKO_PD});
    ASSERT_TRUE(wait_held(1));
    stream.context.TryCancel();
    // OnCancel finishes the stream while the write is still in flight.
    ASSERT_TRUE(wait_held(2));
    // The write now fails (OnWriteDone not ok) on a stream already finished.
    sends_.release();
    ASSERT_TRUE(wait_removed());
    EXPECT_EQ(sends_.status_codes(), std::vector<grpc::StatusCode>{grpc::StatusCode::CANCELLED});
    // A pass after the stream is gone reaches nobody.
    push_and_pass({zkapi::ZELKO_DG});
    EXPECT_EQ(sends_.message_count(), 1);
}

// The server's shutdown ends every open stream: one idle, one with a write in
// flight, which is finished only once that write has completed.
TEST_F(ChangeNotifier, StreamsEndedForShutdownFinishUnavailableAfterTheirWriteInFlight) {
    ClientStream& writing = open_stream();
    sends_.hold = true;
    push_and_pass({zkapi::ZELKO_PD});
    ASSERT_TRUE(wait_held(1));
    ClientStream& idle = open_stream();
    notifier_->end_listener_streams();
    // The idle stream's finish is held; the writing one waits for its write.
    ASSERT_TRUE(wait_held(2));
    EXPECT_EQ(sends_.status_codes(), std::vector<grpc::StatusCode>{grpc::StatusCode::UNAVAILABLE});
    sends_.release();
    EXPECT_EQ(writing.read_types(), std::vector<int>{zkapi::ZELKO_PD});
    for (ClientStream* stream : {&writing, &idle}) {
        EXPECT_TRUE(stream->read_types().empty());
        const grpc::Status status = stream->reader->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "server is closing");
    }
    streams_.clear();
    EXPECT_EQ(sends_.status_codes(),
              (std::vector<grpc::StatusCode>{grpc::StatusCode::UNAVAILABLE,
                                             grpc::StatusCode::UNAVAILABLE}));
    // Ended streams take nothing more.
    push_and_pass({zkapi::ZELKO_DG});
    EXPECT_EQ(sends_.message_count(), 1);
}

TEST_F(ChangeNotifier, UnknownKindsAreRefusedAndTheRestDelivered) {
    ClientStream& stream = open_stream();
    notifier_->push_changes({zkapi::ZELKO_VD, static_cast<ResourceType>(9), zkapi::ZELKO_PD,
                             static_cast<ResourceType>(42)});
    EXPECT_NO_THROW(notifier_->notify_listeners());
    EXPECT_EQ(stream.read_types(), (std::vector<int>{zkapi::ZELKO_PD, zkapi::ZELKO_VD}));
    EXPECT_TRUE(log_.has(spdlog::level::err,
                         "[ResourceUpdateNotifier] Unknown resource type 9 refused."));
    EXPECT_TRUE(log_.has(spdlog::level::err,
                         "[ResourceUpdateNotifier] Unknown resource type 42 refused."));
}

TEST_F(ChangeNotifier, CancelEndsTheStreamFromTheServer) {
    ClientStream& stream = open_stream();
    service_.last_stream()->cancel();
    ResourceChangeInfo info;
    EXPECT_FALSE(stream.reader->Read(&info));
    EXPECT_EQ(stream.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    ASSERT_TRUE(wait_removed());
    streams_.clear();
}

TEST_F(ChangeNotifier, AnAbortStreamFinishesAtOnceWithItsMessage) {
    service_.refuse_with("Service not activated");
    ClientStream& stream = open_stream();
    ResourceChangeInfo info;
    EXPECT_FALSE(stream.reader->Read(&info));
    const grpc::Status status = stream.reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Service not activated");
    streams_.clear();
    // Never registered: a pass reaches nobody.
    push_and_pass({zkapi::ZELKO_PD});
    EXPECT_EQ(sends_.message_count(), 0);
}

// gRPC's side of one stream, as the library's mocking interface allows: it
// records the writes and the finish that the stream starts.
class RecordingWriter : public grpc::ServerCallbackWriter<ResourceChangeInfo> {
  public:
    explicit RecordingWriter(grpc::ServerWriteReactor<ResourceChangeInfo>* reactor)
        : reactor_(reactor) {
        BindReactor(reactor);
    }
    void Finish(grpc::Status status) override { finishes.push_back(std::move(status)); }
    void SendInitialMetadata() override {}
    void Write(const ResourceChangeInfo*, grpc::WriteOptions) override { ++writes; }
    void WriteAndFinish(const ResourceChangeInfo*, grpc::WriteOptions,
                        grpc::Status status) override {
        ++writes;
        finishes.push_back(std::move(status));
    }

    int writes = 0;
    std::vector<grpc::Status> finishes;

  private:
    grpc::internal::ServerReactor* reactor() override { return reactor_; }
    void CallOnDone() override {}

    grpc::ServerWriteReactor<ResourceChangeInfo>* reactor_;
};

// What gRPC (or the server's shutdown) reports to a stream.
enum class Report { pass, write_ok, write_failed, cancel, shutdown };

struct ReportCase {
    const char* name;
    std::vector<Report> reports;
    // The report after which the one finish is asked for; none before it.
    size_t finished_after;
    grpc::StatusCode code;
    const char* message;
    int writes;
};

void PrintTo(const ReportCase& row, std::ostream* os) {
    *os << row.name;
}

class StreamReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(StreamReports, FinishOnceWithTheStatusOfWhatEndedTheCall) {
    const ReportCase& row = GetParam();
    auto notifier = std::make_shared<ResourceUpdateNotifier>();
    auto* stream = new ResourceUpdateReactor(nullptr);
    stream->set_notifier(notifier);
    RecordingWriter writer(stream);
    for (size_t i = 0; i < row.reports.size(); ++i) {
        switch (row.reports[i]) {
            case Report::pass:
                stream->on_resource_change(ResourceChangeInfo());
                break;
            case Report::write_ok:
                stream->OnWriteDone(true);
                break;
            case Report::write_failed:
                stream->OnWriteDone(false);
                break;
            case Report::cancel:
                stream->OnCancel();
                break;
            case Report::shutdown:
                notifier->end_listener_streams();
                break;
        }
        EXPECT_EQ(writer.finishes.size(), i < row.finished_after ? 0u : 1u) << "after report " << i;
    }
    ASSERT_EQ(writer.finishes.size(), 1u);
    EXPECT_EQ(writer.finishes[0].error_code(), row.code);
    EXPECT_EQ(writer.finishes[0].error_message(), row.message);
    EXPECT_EQ(writer.writes, row.writes);
    stream->OnDone();
}

using enum Report;
INSTANTIATE_TEST_SUITE_P(
    Reactor, StreamReports,
    ::testing::Values(
        ReportCase{"CancelWhileIdle", {cancel}, 0, grpc::StatusCode::CANCELLED, "", 0},
        ReportCase{"CancelThenTheFailedWrite", {pass, cancel, write_failed}, 1,
                   grpc::StatusCode::CANCELLED, "", 1},
        // gRPC may report the failed write of a cancelled call first.
        ReportCase{"FailedWriteThenTheCancel", {pass, write_failed, cancel}, 1,
                   grpc::StatusCode::CANCELLED, "", 1},
        ReportCase{"ShutdownWhileIdle", {shutdown}, 0, grpc::StatusCode::UNAVAILABLE,
                   "server is closing", 0},
        // The message in flight completes; the one queued behind it is dropped.
        ReportCase{"ShutdownMidWrite", {pass, pass, shutdown, write_ok}, 3,
                   grpc::StatusCode::UNAVAILABLE, "server is closing", 1},
        ReportCase{"ShutdownMidWriteThenTheCallIsGone", {pass, shutdown, cancel, write_failed},
                   3, grpc::StatusCode::UNAVAILABLE, "server is closing", 1},
        ReportCase{"CancelThenShutdown", {cancel, shutdown}, 0, grpc::StatusCode::CANCELLED,
                   "", 0},
        ReportCase{"ShutdownTwice", {shutdown, shutdown}, 0, grpc::StatusCode::UNAVAILABLE,
                   "server is closing", 0}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

}  // namespace
