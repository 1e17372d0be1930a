// What the service relies on from the generated classes beyond their
// encoding: unknown data survives, open enumerations, map and oneof rules,
// merging, and UTF-8 checks on every text field.
#include "zelkoapi_async.pb.h"
#include "zelkoapi_private.pb.h"
#include "zelkoapi_public.pb.h"
#include "zelkoserver/proto/ping.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using google::protobuf::util::MessageDifferencer;

// Map entries are written in hash order, which differs between copies of a
// message; byte-wise comparisons use the deterministic (key-sorted) encoding.
std::string deterministic(const google::protobuf::Message& message) {
    std::string out;
    {
        google::protobuf::io::StringOutputStream stream(&out);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        EXPECT_TRUE(message.SerializeToCodedStream(&coded));
    }
    return out;
}

// Names every field under `message` that is left at its default, so that a
// "fully populated" message stays fully populated when the schema grows.
void collect_unset_fields(const google::protobuf::Message& message, const std::string& path,
                          std::vector<std::string>& unset) {
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        const std::string name = path + "." + field->name();
        if (field->is_repeated()) {
            const int n = reflection->FieldSize(message, field);
            if (n == 0)
                unset.push_back(name);
            if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
                continue;
            for (int k = 0; k < n; ++k) {
                const auto& element = reflection->GetRepeatedMessage(message, field, k);
                if (!field->is_map()) {
                    collect_unset_fields(element, name, unset);
                    continue;
                }
                // Map keys and values may well be 0; only message values are walked.
                const auto* value = element.GetDescriptor()->map_value();
                if (value->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
                    collect_unset_fields(element.GetReflection()->GetMessage(element, value),
                                         name + "[]", unset);
            }
        } else if (!reflection->HasField(message, field)) {
            unset.push_back(name);
        } else if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
            collect_unset_fields(reflection->GetMessage(message, field), name, unset);
        }
    }
}

// A configuration with every field and every kind of record filled.
zkapi::ZelkoConfig full_config() {
    zkapi::ZelkoConfig config;

    zkapi::PhysicalDriveConfig pd;
    pd.set_pd_id(3);
    pd.set_dg_id(-1);
    pd.set_guid("nqn.2014-08.org.example:nvme.0001");
    pd.set_flags(zkapi::PDF_NO_METADATA | zkapi::PDF_HOTSPARE);
    pd.set_rebuild_pos(std::numeric_limits<uint64_t>::max());
    pd.set_backup_slot_bdf(0x3a0000);
    pd.set_pd_type(zkapi::PDT_NVME_PCI);
    pd.set_sed_key("scrambled-key");
    pd.set_timeout_ms(20000);
    pd.set_restricted_nr_sects(2097152);
    pd.set_backup_slot_domain(1);
    pd.set_uuid(0x0100000000000003ULL);
    (*config.mutable_pd_map())["old-guid"] = pd;
    (*config.mutable_pd_id_map())[7] = "old-guid";
    (*config.mutable_pd_map_v3())[3] = pd;
    pd.set_pd_id(4);
    pd.set_guid("naa.5000C500ABCDEF01");
    pd.set_pd_type(zkapi::PDT_SCSI);
    (*config.mutable_pd_map_v3())[4] = pd;

    zkapi::DriveGroupConfig dg;
    dg.set_dg_id(1);
    dg.set_name("group");
    dg.set_mode(zkapi::DGM_RAID5);
    dg.set_block_num(3000000);
    dg.set_free_block_num(1);
    dg.set_used_block_num(2);
    dg.set_flags(zkapi::DGF_SKIP_HEAD_STRIPE | zkapi::DGF_INIT | zkapi::DGF_READONLY);
    (*dg.mutable_physical_drives_map())[0] = "guid-a";
    (*dg.mutable_physical_drives_map())[1] = "guid-b";
    zkapi::VirtualDriveConfig& vd = (*dg.mutable_virtual_drives_map())[1];
    vd.set_dg_id(1);
    vd.set_vd_id(1);
    vd.set_name("vd");
    vd.set_nqn("nqn.2026-01.org.example:SER00010123456789ABCDEF");
    vd.set_vender("vender");
    vd.set_model("SER0001");
    vd.set_serial("0123456789ABCDEF");
    vd.set_fw_rev("0.01");
    vd.set_block_num(1024);
    vd.set_dev_path("\\\\.\\PHYSICALDRIVE2");
    vd.set_state(zkapi::DGS_OPTIMAL);
    vd.set_description("d");
    vd.set_block_offset(3);
    vd.set_cache_dg_vd_id(-1);
    vd.set_exported(true);
    vd.set_uuid(0x0300000000000001ULL);
    dg.set_description("description");
    dg.set_rebuild_speed(zkapi::RBS_HIGH);
    dg.set_sync_pos(std::numeric_limits<uint64_t>::max());
    dg.set_init_type(zkapi::DGIT_BACKGROUND);
    dg.set_uuid(0x0200000000000001ULL);
    (*config.mutable_dg_map())[1] = dg;

    zkapi::NVMeoFTarget& target = (*config.mutable_target_map())[2];
    target.set_target_id(2);
    target.set_trans_type("tcp");
    target.set_trans_addr("10.0.0.1");
    target.set_addr_fam("ipv4");
    target.set_srvc_id("4420");
    target.set_uuid(9);

    (*config.mutable_hotspares())[-1].add_pd_guids("guid-spare");
    (*config.mutable_hotspares())[0].add_pd_guids("guid-spare-0");

    zkapi::LedConfig* led = config.mutable_led_conf();
    led->set_auto_import(true);
    led->set_vendor("vendor");
    led->set_product("product");
    led->set_enabled_cmd("ipmitool raw 0x30 0x01");
    led->set_init_all_led(true);
    led->add_led_bdf(0x3a0000);
    led->mutable_pwr_reg()->set_addr(0x58);
    led->mutable_pwr_reg()->set_mask(0x300);
    led->mutable_attn_reg()->set_addr(0x58);
    led->mutable_attn_reg()->set_mask(0xc0);
    (*led->mutable_pwr_state())[zkapi::LS_ON] = 0x100;
    (*led->mutable_attn_state())[zkapi::LS_BLINK] = 0x80;
    led->set_slot_id_offset(4);
    led->set_use_conf_addr(true);
    (*led->mutable_pattern())[zkapi::LP_FAILURE].set_pwr(zkapi::LS_BLINK);
    (*led->mutable_pattern())[zkapi::LP_FAILURE].set_attn(zkapi::LS_ON);
    led->set_use_conf_pattern(true);
    led->add_led_domain(0x10000);
    auto* step = (*led->mutable_special_pattern())[zkapi::LP_LOCATE].add_pattern_steps();
    step->set_type(zkapi::LT_ATTN);
    step->set_stat(zkapi::LS_ON);
    step->set_ms(375);
    (*led->mutable_amd_sgpio_blink_rate())[1] = 2;
    (*led->mutable_amd_sgpio_blink_pattern())[1].set_error(1);
    (*led->mutable_amd_sgpio_blink_pattern())[1].set_locate(3);
    (*led->mutable_amd_sgpio_blink_pattern())[1].set_activity(5);
    led->set_reset_pattern_before_set("NORMAL");
    led->set_ignore_drive_missing(true);

    config.set_config_ver(4);
    (*(*config.mutable_sed_conf()->mutable_key_map())["guid-a"].mutable_range_key())[0] = "key";
    config.set_config_epoch(17);

    zkapi::ExportedTargetConfig& exported = (*config.mutable_exported_map())[1];
    exported.set_port_id(1);
    exported.mutable_iface_ip()->set_interface("eth0");
    exported.mutable_iface_ip()->set_ip("10.0.0.2");
    exported.set_trans_type("rdma");
    exported.set_addr_fam("ipv4");
    exported.set_srvc_id("4420");
    auto& subsystem = (*exported.mutable_subsystems())["sub"];
    subsystem.set_target_name("t");
    subsystem.set_dg_id(1);
    subsystem.set_vd_id(1);
    subsystem.set_enable(true);
    subsystem.set_dev_path("p");

    zkapi::CCConfig* cc = config.mutable_cc_conf();
    cc->set_schedule_mode(zkapi::CCS_WEEKLY);
    cc->set_base_epoch(1700000000);
    cc->set_policy(zkapi::CCP_AUTO_FIX);
    cc->add_excluded_dgs(0);
    cc->add_excluded_dgs(2);
    zkapi::CCTask* task = cc->mutable_cur_task();
    task->set_running(true);
    task->set_started_epoch(1700000001);
    task->set_end_epoch(1700000100);
    task->set_manual(true);
    task->set_ctlr_id(1);
    task->set_policy(zkapi::CCP_STOP_ON_ERROR);
    zkapi::CCSubTask* sub = task->add_sub_tasks();
    sub->set_dg_id(1);
    sub->set_cur_pos(100);
    sub->set_end_pos(200);
    sub->set_started_epoch(1700000002);
    sub->set_nr_cc_errors(65);
    sub->set_end_epoch(1700000099);
    sub->set_aborted(true);
    sub->set_nr_ic_errors(1);
    sub->set_estimate_time(60);
    sub->set_dg_uuid(0x0200000000000001ULL);
    zkapi::CCSubTask* next = task->add_sub_tasks();
    *next = *sub;
    next->set_dg_id(2);
    task->set_cur_idx(1);
    (*cc->mutable_dg_cc_error())[1] = true;
    (*cc->mutable_dg_cc_error())[2] = false;

    config.set_uuid_low(0x1122334455667788ULL);
    config.set_uuid_high(0x99aabbccddeeff00ULL);
    config.set_zelko_ver((1ULL << 40) | (2ULL << 32) | (6ULL << 16) | 164);
    config.mutable_subscription_conf()->set_enabled(true);
    return config;
}

// Field 99 as a length-delimited record and field 98 as a varint: numbers the
// schema does not know, as a newer build might write them.
const std::string unknown_fields = std::string(
                                       "\x9a\x06\x03"
                                       "new",
                                       6) +
                                   "\x90\x06\x2a";

TEST(MessageBehaviour, FullConfigurationSurvivesSerialiseAndParse) {
    const zkapi::ZelkoConfig config = full_config();
    std::vector<std::string> unset;
    collect_unset_fields(config, "ZelkoConfig", unset);
    EXPECT_TRUE(unset.empty()) << ::testing::PrintToString(unset);

    std::string encoded;
    ASSERT_TRUE(config.SerializeToString(&encoded));

    zkapi::ZelkoConfig parsed;
    ASSERT_TRUE(parsed.ParseFromString(encoded));
    EXPECT_TRUE(MessageDifferencer::Equals(config, parsed)) << parsed.DebugString();
    EXPECT_TRUE(parsed.has_cc_conf());
    EXPECT_TRUE(parsed.cc_conf().has_cur_task());
    EXPECT_EQ(parsed.pd_map_v3().at(3).dg_id(), -1);
    EXPECT_EQ(parsed.pd_map_v3().at(3).flags() & zkapi::PDF_NO_METADATA, zkapi::PDF_NO_METADATA);
    EXPECT_EQ(parsed.hotspares().size(), 2u);
    EXPECT_EQ(parsed.dg_map().at(1).virtual_drives_map().at(1).cache_dg_vd_id(), -1);

    // ParseFromArray, as the metadata reader uses it, gives the same message.
    zkapi::ZelkoConfig from_array;
    ASSERT_TRUE(from_array.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
    EXPECT_TRUE(MessageDifferencer::Equals(config, from_array));
}

TEST(MessageBehaviour, UnknownFieldsSurviveParseSerialiseCopyAndMerge) {
    const std::string encoded = deterministic(full_config()) + unknown_fields;

    zkapi::ZelkoConfig parsed;
    ASSERT_TRUE(parsed.ParseFromString(encoded));
    // Unknown fields are written after the known ones, as they were read.
    const std::string reserialised = deterministic(parsed);
    EXPECT_EQ(reserialised, encoded);
    const std::string plain = parsed.SerializeAsString();
    EXPECT_EQ(plain.substr(plain.size() - unknown_fields.size()), unknown_fields);

    zkapi::ZelkoConfig copied;
    copied.set_config_ver(1);
    copied.CopyFrom(parsed);
    EXPECT_EQ(deterministic(copied), encoded);

    zkapi::ZelkoConfig merged;
    merged.MergeFrom(parsed);
    EXPECT_EQ(deterministic(merged), encoded);

    zkapi::ZelkoConfig copy_constructed(parsed);
    EXPECT_EQ(deterministic(copy_constructed), encoded);

    // Copying a message onto itself leaves it as it was.
    copied.CopyFrom(copied);
    EXPECT_EQ(deterministic(copied), encoded);

    // Inside a nested record too: an unknown field of a drive record stays.
    zkapi::PhysicalDriveConfig record;
    ASSERT_TRUE(record.ParseFromString(std::string("\x08\x05", 2) + unknown_fields));
    zkapi::ZelkoConfig holder;
    (*holder.mutable_pd_map_v3())[5] = record;
    zkapi::ZelkoConfig reread;
    ASSERT_TRUE(reread.ParseFromString(holder.SerializeAsString()));
    EXPECT_EQ(reread.pd_map_v3().at(5).SerializeAsString(), record.SerializeAsString());
}

TEST(MessageBehaviour, EnumerationsAreOpen) {
    // A ConfigType of 7 and a PhysicalDriveState of 2 are kept as numbers.
    zkapi::ConfigEditRequest request;
    ASSERT_TRUE(request.ParseFromString(std::string("\x08\x07", 2)));
    EXPECT_EQ(static_cast<int>(request.type()), 7);
    EXPECT_EQ(request.SerializeAsString(), std::string("\x08\x07", 2));

    zkapi::PhysicalDriveInfo info;
    info.set_state(static_cast<zkapi::PhysicalDriveState>(2));
    zkapi::PhysicalDriveInfo reread;
    ASSERT_TRUE(reread.ParseFromString(info.SerializeAsString()));
    EXPECT_EQ(static_cast<int>(reread.state()), 2);

    // Unknown numbers in a packed repeated enumeration are kept too.
    zkapi::ResourceChangeInfo change;
    ASSERT_TRUE(change.ParseFromString(std::string("\x0a\x02\x09\x08", 4)));
    ASSERT_EQ(change.types_size(), 2);
    EXPECT_EQ(static_cast<int>(change.types(0)), 9);
    EXPECT_EQ(change.types(1), zkapi::ZELKO_CC);
}

TEST(MessageBehaviour, MapsKeepTheLastOfDuplicateKeys) {
    // Two entries for key 1 of DriveGroupConfig.physical_drives_map.
    const std::string encoded(
        "\x42\x05\x08\x01\x12\x01"
        "a"
        "\x42\x05\x08\x01\x12\x01"
        "b",
        14);
    zkapi::DriveGroupConfig dg;
    ASSERT_TRUE(dg.ParseFromString(encoded));
    ASSERT_EQ(dg.physical_drives_map().size(), 1u);
    EXPECT_EQ(dg.physical_drives_map().at(1), "b");

    // Merging overwrites an existing key and adds new ones.
    zkapi::DriveGroupConfig target;
    (*target.mutable_physical_drives_map())[1] = "old";
    (*target.mutable_physical_drives_map())[2] = "kept";
    target.MergeFrom(dg);
    EXPECT_EQ(target.physical_drives_map().at(1), "b");
    EXPECT_EQ(target.physical_drives_map().at(2), "kept");
}

TEST(MessageBehaviour, OneofHoldsOneMemberAndMergingSwitchesIt) {
    zkapi::ConfigEditRequest target;
    EXPECT_EQ(target.value_case(), zkapi::ConfigEditRequest::VALUE_NOT_SET);
    EXPECT_EQ(target.value_case(), 0);
    (*target.mutable_sed_conf()->mutable_key_map())["guid"];
    EXPECT_EQ(target.value_case(), 3);

    zkapi::ConfigEditRequest source;
    source.mutable_led_conf()->set_vendor("v");
    target.MergeFrom(source);
    EXPECT_EQ(target.value_case(), zkapi::ConfigEditRequest::kLedConf);
    EXPECT_FALSE(target.has_sed_conf());
    EXPECT_EQ(target.led_conf().vendor(), "v");
    // The member that is not set reads as the shared default instance.
    EXPECT_TRUE(target.sed_conf().key_map().empty());

    target.clear_value();
    EXPECT_EQ(target.value_case(), 0);

    // The last member on the wire wins when a peer sends both.
    zkapi::ConfigDescribeReply reply;
    ASSERT_TRUE(reply.ParseFromString(std::string("\x0a\x00\x12\x00", 4)));
    EXPECT_EQ(reply.value_case(), zkapi::ConfigDescribeReply::kSedReply);
}

TEST(MessageBehaviour, MergingCannotResetAFieldToZero) {
    zkapi::PhysicalDriveConfig target;
    target.set_pd_id(4);
    target.set_guid("kept");
    target.set_flags(1);
    zkapi::PhysicalDriveConfig source;
    source.set_pd_id(0);
    source.set_flags(2);
    target.MergeFrom(source);
    EXPECT_EQ(target.pd_id(), 4);
    EXPECT_EQ(target.guid(), "kept");
    EXPECT_EQ(target.flags(), 2u);

    // Repeated fields are appended; present sub-messages are merged.
    zkapi::CCConfig cc_target;
    cc_target.add_excluded_dgs(1);
    cc_target.mutable_cur_task()->set_cur_idx(2);
    zkapi::CCConfig cc_source;
    cc_source.add_excluded_dgs(3);
    cc_source.mutable_cur_task()->set_running(true);
    cc_target.MergeFrom(cc_source);
    EXPECT_EQ(cc_target.excluded_dgs_size(), 2);
    EXPECT_EQ(cc_target.cur_task().cur_idx(), 2);
    EXPECT_TRUE(cc_target.cur_task().running());
}

// Collects what the protobuf runtime logs while it is alive.
class RuntimeLog {
  public:
    RuntimeLog() { previous_ = google::protobuf::SetLogHandler(&RuntimeLog::handle); }
    ~RuntimeLog() {
        google::protobuf::SetLogHandler(previous_);
        lines().clear();
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> collected;
        return collected;
    }
    bool mentions(const std::string& text) const {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

  private:
    static void handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
        lines().push_back(message);
    }
    google::protobuf::LogHandler* previous_;
};

TEST(MessageBehaviour, InvalidUtf8FailsTheParseAndNamesTheField) {
    const std::string bad = "\xc3\x28";  // a lead byte without its continuation
    struct Case {
        const char* field;
        std::function<std::string()> encode;
        std::function<bool(const std::string&)> parse;
    } cases[] = {
        {"zkapi.SedDeleteRequest.guid",
         [&] {
             zkapi::SedDeleteRequest m;
             m.set_guid(bad);
             return m.SerializeAsString();
         },
         [](const std::string& data) { return zkapi::SedDeleteRequest().ParseFromString(data); }},
        {"zkapi.PhysicalDriveCreateRequest.nvme_devs",
         [&] {
             zkapi::PhysicalDriveCreateRequest m;
             m.add_nvme_devs("fine");
             m.add_nvme_devs(bad);
             return m.SerializeAsString();
         },
         [](const std::string& data) {
             return zkapi::PhysicalDriveCreateRequest().ParseFromString(data);
         }},
        {"zkapi.EventInfo.EventKeysEntry.key",
         [&] {
             zkapi::EventInfo m;
             (*m.mutable_event_keys())[bad] = "v";
             return m.SerializeAsString();
         },
         [](const std::string& data) { return zkapi::EventInfo().ParseFromString(data); }},
        {"zkapi.SedKey.RangeKeyEntry.value",
         [&] {
             zkapi::SedKey m;
             (*m.mutable_range_key())[0] = bad;
             return m.SerializeAsString();
         },
         [](const std::string& data) { return zkapi::SedKey().ParseFromString(data); }},
        {"zkapi.ExportedTargetConfig.IfaceIP.ip",
         [&] {
             zkapi::ZelkoConfig m;
             (*m.mutable_exported_map())[0].mutable_iface_ip()->set_ip(bad);
             return m.SerializeAsString();
         },
         [](const std::string& data) { return zkapi::ZelkoConfig().ParseFromString(data); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        RuntimeLog log;
        // Serialising logs the field and writes the bytes anyway.
        const std::string encoded = c.encode();
        EXPECT_NE(encoded.find(bad), std::string::npos);
        EXPECT_TRUE(log.mentions(c.field));
        RuntimeLog::lines().clear();
        EXPECT_FALSE(c.parse(encoded));
        EXPECT_TRUE(log.mentions(c.field));
    }

    // Bytes fields are not text and take anything.
    zkapi::MDPhysicalDrive drive;
    drive.set_part_table(bad);
    zkapi::MDPhysicalDrive reread;
    EXPECT_TRUE(reread.ParseFromString(drive.SerializeAsString()));
    EXPECT_EQ(reread.part_table(), bad);
}

TEST(MessageBehaviour, PingAnswerIsTheSeedCombinedWithTheSharedKey) {
    EXPECT_EQ(zkapi::ping_reply_seed(0), zkapi::ping_key);
    EXPECT_EQ(zkapi::ping_reply_seed(zkapi::ping_key), 0u);
    EXPECT_EQ(zkapi::ping_reply_seed(zkapi::ping_reply_seed(12345)), 12345u);
    EXPECT_EQ(zkapi::ping_reply_seed(0xffffffff), ~zkapi::ping_key);
}

}  // namespace
