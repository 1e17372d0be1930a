// Pinned encodings: the configuration file and the drives' metadata copies hold
// these bytes, and clients built elsewhere read them, so a change in how any of
// them is written is a format break.
#include "zelkoapi_async.pb.h"
#include "zelkoapi_private.pb.h"
#include "zelkoapi_public.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace {

std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

std::string hex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

struct Pinned {
    const char* what;
    std::function<std::unique_ptr<google::protobuf::Message>()> build;
    std::string encoding;
};

TEST(WireFormat, PinnedEncodings) {
    const Pinned cases[] = {
        {"negative int32 is a ten-byte varint",
         [] {
             auto m = std::make_unique<zkapi::PhysicalDriveConfig>();
             m->set_dg_id(-1);
             return m;
         },
         bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"negative int32 in a packed repeated field",
         [] {
             auto m = std::make_unique<zkapi::PhysicalDriveCreateParameter>();
             m->add_pd_ids(-1);
             m->add_pd_ids(3);
             return m;
         },
         bytes({0x22, 0x0b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x03})},
        {"all-ones rebuild position",
         [] {
             auto m = std::make_unique<zkapi::PhysicalDriveConfig>();
             m->set_rebuild_pos(std::numeric_limits<uint64_t>::max());
             return m;
         },
         bytes({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"bit 30 in a flags word",
         [] {
             auto m = std::make_unique<zkapi::PhysicalDriveConfig>();
             m->set_flags(zkapi::PDF_NO_METADATA | zkapi::PDF_DBLFWD);
             return m;
         },
         bytes({0x20, 0x80, 0x82, 0x80, 0x80, 0x04})},
        {"two-byte tags of fields 2045 to 2047",
         [] {
             auto m = std::make_unique<zkapi::PhysicalDriveAbstract>();
             m->set_serial("S");
             m->set_numa_node(1);
             m->set_uuid(2);
             return m;
         },
         bytes({0xea, 0x7f, 0x01, 'S', 0xf0, 0x7f, 0x01, 0xf8, 0x7f, 0x02})},
        {"two-byte tag of field 17 and a present but empty sub-message",
         [] {
             auto m = std::make_unique<zkapi::ZelkoConfig>();
             m->mutable_cc_conf();
             m->mutable_subscription_conf();
             m->set_config_ver(4);
             return m;
         },
         bytes({0x40, 0x04, 0x6a, 0x00, 0x8a, 0x01, 0x00})},
        {"packed repeated uint32",
         [] {
             auto m = std::make_unique<zkapi::CCConfig>();
             m->add_excluded_dgs(1);
             m->add_excluded_dgs(300);
             return m;
         },
         bytes({0x22, 0x03, 0x01, 0xac, 0x02})},
        {"map entry writes its key and value even when zero",
         [] {
             auto m = std::make_unique<zkapi::DriveGroupConfig>();
             (*m->mutable_physical_drives_map())[0] = "a";
             return m;
         },
         bytes({0x42, 0x05, 0x08, 0x00, 0x12, 0x01, 'a'})},
        {"map entry with a negative key",
         [] {
             auto m = std::make_unique<zkapi::ZelkoConfig>();
             (*m->mutable_hotspares())[-1];
             return m;
         },
         bytes({0x2a, 0x0d, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x12,
                0x00})},
        {"reply without field 1",
         [] {
             auto m = std::make_unique<zkapi::DriveGroupCreateReply>();
             m->set_dg_id(1);
             m->set_dg_uuid(2);
             return m;
         },
         bytes({0x10, 0x01, 0x18, 0x02})},
        {"oneof member set to an empty message is still written",
         [] {
             auto m = std::make_unique<zkapi::ConfigEditRequest>();
             m->set_type(zkapi::CT_SED);
             m->mutable_sed_conf();
             return m;
         },
         bytes({0x08, 0x01, 0x1a, 0x00})},
        {"zero scalars and empty strings are not written",
         [] {
             auto m = std::make_unique<zkapi::PhysicalDriveConfig>();
             m->set_pd_id(0);
             m->set_guid("");
             m->set_flags(0);
             return m;
         },
         ""},
        {"Void", [] { return std::make_unique<zkapi::Void>(); }, ""},
        {"VersionRequest", [] { return std::make_unique<zkapi::VersionRequest>(); }, ""},
        {"NVMeoFTargetCreateReply",
         [] { return std::make_unique<zkapi::NVMeoFTargetCreateReply>(); }, ""},
        {"ManagedResourcesInfo", [] { return std::make_unique<zkapi::ManagedResourcesInfo>(); },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto message = c.build();
        std::string encoded;
        ASSERT_TRUE(message->SerializeToString(&encoded));
        EXPECT_EQ(hex(encoded), hex(c.encoding));

        // The pinned bytes read back into an equal message.
        std::unique_ptr<google::protobuf::Message> parsed(message->New());
        ASSERT_TRUE(parsed->ParseFromString(c.encoding));
        EXPECT_EQ(parsed->SerializeAsString(), encoded);
    }
}

TEST(WireFormat, UnpackedRepeatedFieldsParseLikePackedOnes) {
    // Field 4 of CCConfig and field 1 of PhysicalDriveListIDReply, one tag per value.
    zkapi::CCConfig cc;
    ASSERT_TRUE(cc.ParseFromString(bytes({0x20, 0x03, 0x20, 0xac, 0x02})));
    ASSERT_EQ(cc.excluded_dgs_size(), 2);
    EXPECT_EQ(cc.excluded_dgs(0), 3u);
    EXPECT_EQ(cc.excluded_dgs(1), 300u);
    EXPECT_EQ(hex(cc.SerializeAsString()), hex(bytes({0x22, 0x03, 0x03, 0xac, 0x02})));

    // A mixture of both forms appends in order.
    zkapi::PhysicalDriveListIDReply ids;
    ASSERT_TRUE(ids.ParseFromString(bytes({0x08, 0x05, 0x0a, 0x02, 0x06, 0x07})));
    ASSERT_EQ(ids.pd_ids_size(), 3);
    EXPECT_EQ(ids.pd_ids(0), 5u);
    EXPECT_EQ(ids.pd_ids(2), 7u);
}

TEST(WireFormat, MapEntriesWithoutKeyOrValueReadAsZeroAndEmpty) {
    // Writers that leave zero keys and empty values out of an entry are read alike.
    zkapi::DriveGroupConfig dg;
    ASSERT_TRUE(dg.ParseFromString(bytes({0x42, 0x03, 0x12, 0x01, 'a', 0x42, 0x02, 0x08, 0x01})));
    ASSERT_EQ(dg.physical_drives_map().size(), 2u);
    EXPECT_EQ(dg.physical_drives_map().at(0), "a");
    EXPECT_EQ(dg.physical_drives_map().at(1), "");
}

TEST(WireFormat, EmptyInputParsesToDefaults) {
    zkapi::ZelkoConfig config;
    config.set_config_ver(9);
    ASSERT_TRUE(config.ParseFromString(""));
    EXPECT_EQ(config.config_ver(), 0u);
    EXPECT_FALSE(config.has_cc_conf());
    EXPECT_TRUE(config.pd_map_v3().empty());
    EXPECT_EQ(config.ByteSizeLong(), 0u);
}

TEST(WireFormat, MalformedInputFailsToParse) {
    const std::string cases[] = {
        bytes({0x10}),                    // tag without its value
        bytes({0x1a, 0x05, 'a'}),         // length beyond the end
        bytes({0x10, 0xff, 0xff, 0xff}),  // truncated varint
        bytes({0x07}),                    // wire type 7 does not exist
    };
    for (const auto& data : cases) {
        zkapi::PhysicalDriveConfig record;
        EXPECT_FALSE(record.ParseFromString(data)) << hex(data);
        EXPECT_FALSE(record.ParseFromArray(data.data(), static_cast<int>(data.size())));
    }
}

}  // namespace
