// The stored-configuration operations on the built-in machine: the LED
// configuration a client imports, reads back and clears, and the keys of
// self-encrypting drives, which are stored and listed by drive but never
// answered.
#include <string>

#include <grpcpp/server_context.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "zelkoserver/led/led_manager.h"

namespace zelko::e2e {
namespace {

constexpr char kGuidA[] = "nqn.2026-01.com.zelko.sim:nvme-0";
constexpr char kGuidB[] = "nqn.2026-01.com.zelko.sim:nvme-1";
constexpr char kKeyA[] = "Key-A-Secret-0415";
constexpr char kKeyB[] = "Key-B-Secret-8821";

class ConfigOpsTest : public EngineServiceTest {
  protected:
    ZelkoService& ready_service() {
        ZelkoService& service = make_service();
        EXPECT_EQ(service.initialize(), 0) << log_.dump();
        return service;
    }
    grpc::Status edit(const zkapi::ConfigEditRequest& request) {
        zkapi::ConfigEditReply reply;
        return service_->ConfigEdit(&context_, &request, &reply);
    }
    grpc::Status describe_config(zkapi::ConfigType type, zkapi::ConfigDescribeReply& reply) {
        zkapi::ConfigDescribeRequest request;
        request.set_type(type);
        return service_->ConfigDescribe(&context_, &request, &reply);
    }
    grpc::Status remove(const zkapi::ConfigDeleteRequest& request) {
        zkapi::ConfigDeleteReply reply;
        return service_->ConfigDelete(&context_, &request, &reply);
    }
    static zkapi::ConfigEditRequest sed_edit(
        std::initializer_list<std::tuple<std::string, uint32_t, std::string>> keys) {
        zkapi::ConfigEditRequest request;
        request.set_type(zkapi::CT_SED);
        for (const auto& [guid, range, key] : keys) {
            (*(*request.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range] =
                key;
        }
        return request;
    }
    static zkapi::ConfigDeleteRequest sed_delete(const std::string& guid, uint32_t flags = 0) {
        zkapi::ConfigDeleteRequest request;
        request.set_type(zkapi::CT_SED);
        request.mutable_sed_req()->set_guid(guid);
        request.mutable_sed_req()->set_flags(flags);
        return request;
    }
    grpc::ServerContext context_;
};

TEST_F(ConfigOpsTest, SedKeysAreStoredListedAndDeletedButNeverAnswered) {
    ready_service();
    ASSERT_TRUE(edit(sed_edit({{kGuidA, 0, kKeyA}, {kGuidB, 1, kKeyB}})).ok());
    EXPECT_EQ(config_->get_sed_key(kGuidA, 0), kKeyA);
    EXPECT_EQ(config_->get_sed_key(kGuidB, 1), kKeyB);
    // A second edit adds or replaces; what it does not name stays.
    ASSERT_TRUE(edit(sed_edit({{kGuidA, 2, kKeyB}})).ok());
    EXPECT_EQ(config_->get_sed_key(kGuidA, 0), kKeyA);
    EXPECT_EQ(config_->get_sed_key(kGuidA, 2), kKeyB);

    zkapi::ConfigDescribeReply reply;
    ASSERT_TRUE(describe_config(zkapi::CT_SED, reply).ok());
    // The stored map has no order of its own.
    EXPECT_THAT(reply.sed_reply().guids(), ::testing::UnorderedElementsAre(kGuidA, kGuidB));
    const std::string answered = reply.SerializeAsString();
    EXPECT_EQ(answered.find(kKeyA), std::string::npos);
    EXPECT_EQ(answered.find(kKeyB), std::string::npos);

    // Deletion addresses range 0 only: B has a key for range 1 alone.
    auto missing = remove(sed_delete(kGuidB));
    EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(missing.error_message(), std::string(kGuidB) + " not found in SED key map");
    EXPECT_TRUE(config_->has_sed_key(kGuidB, 1));
    ASSERT_TRUE(remove(sed_delete(kGuidA)).ok());
    EXPECT_FALSE(config_->has_sed_key(kGuidA, 0));
    EXPECT_TRUE(config_->has_sed_key(kGuidA, 2));

    // What was saved is what a restart finds.
    restart_store();
    EXPECT_FALSE(config_->has_sed_key(kGuidA, 0));
    EXPECT_EQ(config_->get_sed_key(kGuidB, 1), kKeyB);
    ready_service();
    // Flags 1 empties the whole map.
    ASSERT_TRUE(remove(sed_delete("", 1)).ok());
    reply.Clear();
    ASSERT_TRUE(describe_config(zkapi::CT_SED, reply).ok());
    EXPECT_EQ(reply.value_case(), zkapi::ConfigDescribeReply::VALUE_NOT_SET);
    // Neither the keys nor anything of them reached the log.
    EXPECT_FALSE(log_.contains(kKeyA)) << log_.dump();
    EXPECT_FALSE(log_.contains(kKeyB)) << log_.dump();
}

TEST_F(ConfigOpsTest, SedKeyRefusedByTheStoreChangesNothing) {
    ready_service();
    ASSERT_TRUE(edit(sed_edit({{kGuidA, 0, kKeyA}})).ok());
    // The second drive's key holds a byte the store cannot keep.
    const auto refused = edit(sed_edit({{kGuidA, 0, kKeyB}, {kGuidB, 0, "bad\x01key"}}));
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(config_->get_sed_key(kGuidA, 0), kKeyA);
    EXPECT_FALSE(config_->has_sed_key(kGuidB, 0));
    EXPECT_FALSE(log_.contains("bad\x01key")) << log_.dump();
    // With no keys stored before, none are stored after.
    ASSERT_TRUE(remove(sed_delete("", 1)).ok());
    config_->message().clear_sed_conf();
    EXPECT_FALSE(edit(sed_edit({{kGuidB, 0, "bad\x02key"}})).ok());
    EXPECT_FALSE(config_->message().has_sed_conf());
}

TEST_F(ConfigOpsTest, LedConfigImportReadBackAndClear) {
    ready_service();
    zkapi::ConfigDescribeReply reply;

    // A request carrying the SED form instead applies an empty configuration.
    zkapi::ConfigEditRequest request;
    request.set_type(zkapi::CT_LED);
    request.mutable_sed_conf();
    ASSERT_TRUE(edit(request).ok()) << log_.dump();
    EXPECT_TRUE(service_->led_manager->config_set());
    ASSERT_TRUE(describe_config(zkapi::CT_LED, reply).ok());
    EXPECT_EQ(reply.value_case(), zkapi::ConfigDescribeReply::kLedConf);
    EXPECT_EQ(reply.led_conf().SerializeAsString(), zkapi::LedConfig().SerializeAsString());
    EXPECT_TRUE(config_->message().has_led_conf());

    // An imported configuration is read back as sent.
    zkapi::ConfigEditRequest import;
    import.set_type(zkapi::CT_LED);
    import.mutable_led_conf()->set_vendor("Vendor-X");
    import.mutable_led_conf()->set_auto_import(true);
    ASSERT_TRUE(edit(import).ok()) << log_.dump();
    reply.Clear();
    ASSERT_TRUE(describe_config(zkapi::CT_LED, reply).ok());
    EXPECT_EQ(reply.led_conf().vendor(), "Vendor-X");
    EXPECT_TRUE(reply.led_conf().auto_import());

    // Cleared: read-back answers 5, the store forgets it.
    zkapi::ConfigDeleteRequest clear;
    clear.set_type(zkapi::CT_LED);
    ASSERT_TRUE(remove(clear).ok());
    EXPECT_FALSE(service_->led_manager->config_set());
    EXPECT_FALSE(config_->message().has_led_conf());
    const auto gone = describe_config(zkapi::CT_LED, reply);
    EXPECT_EQ(gone.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(gone.error_message(), "LED config does not exist");
}

TEST_F(ConfigOpsTest, ConfigOperationsRefuseOtherTypesAndWaitForReadiness) {
    ZelkoService& service = make_service();
    // Not ready: the gate answers first.
    zkapi::ConfigDescribeReply reply;
    EXPECT_EQ(describe_config(zkapi::CT_SED, reply).error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(edit(sed_edit({{kGuidA, 0, kKeyA}})).error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_FALSE(config_->has_sed_key(kGuidA, 0));
    ASSERT_EQ(service.initialize(), 0) << log_.dump();

    zkapi::ConfigEditRequest edit_request;
    edit_request.set_type(zkapi::CT_ZELKO);
    zkapi::ConfigDeleteRequest delete_request;
    delete_request.set_type(zkapi::CT_ZELKO);
    for (const grpc::Status& status :
         {edit(edit_request), describe_config(zkapi::CT_ZELKO, reply), remove(delete_request)}) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(),
                  "Config type CT_ZELKO is not supported: only CT_LED and CT_SED");
    }
}

}  // namespace
}  // namespace zelko::e2e
