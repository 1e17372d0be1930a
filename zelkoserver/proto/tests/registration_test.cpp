// Looks the schema up only through the generated descriptor pool. Nothing in
// this binary names a generated class, so every descriptor found here was
// registered by static initialisation alone.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

const DescriptorPool& pool() {
    return *DescriptorPool::generated_pool();
}

std::vector<std::string> dependency_names(const FileDescriptor& file) {
    std::vector<std::string> names;
    for (int i = 0; i < file.dependency_count(); ++i)
        names.push_back(file.dependency(i)->name());
    return names;
}

std::vector<std::string> public_dependency_names(const FileDescriptor& file) {
    std::vector<std::string> names;
    for (int i = 0; i < file.public_dependency_count(); ++i)
        names.push_back(file.public_dependency(i)->name());
    return names;
}

TEST(SchemaRegistration, EverySchemaFileIsRegisteredWithItsImportsAndOptions) {
    struct Case {
        const char* file;
        std::vector<std::string> imports;
        std::vector<std::string> public_imports;
        const char* go_package;
        int messages;
        int enums;
        int services;
    } cases[] = {
        {"zelkoapi_public.proto", {}, {}, "zelkoctl/internal/zkapi", 148, 22, 0},
        {"zelkoapi_private.proto",
         {"zelkoapi_public.proto"},
         {},
         "zelkoctl/internal/zkapi",
         22,
         4,
         0},
        {"zelkoapi_async.proto", {"zelkoapi_public.proto"}, {}, "internal/proto", 12, 2, 0},
        {"zelkoapi_public_service.proto",
         {"zelkoapi_public.proto"},
         {"zelkoapi_public.proto"},
         "zelkoctl/internal/zkapi",
         0,
         0,
         1},
        {"zelkoapi_private_service.proto",
         {"zelkoapi_public.proto", "zelkoapi_private.proto"},
         {"zelkoapi_public.proto", "zelkoapi_private.proto"},
         "zelkoctl/internal/zkapi",
         0,
         0,
         1},
        {"zelkoapi_async_service.proto",
         {"zelkoapi_async.proto", "zelkoapi_public.proto"},
         {},
         "internal/proto",
         0,
         0,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const FileDescriptor* file = pool().FindFileByName(c.file);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), "zkapi");
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
        EXPECT_EQ(dependency_names(*file), c.imports);
        EXPECT_EQ(public_dependency_names(*file), c.public_imports);
        EXPECT_EQ(file->options().go_package(), c.go_package);
        EXPECT_EQ(file->message_type_count(), c.messages);
        EXPECT_EQ(file->enum_type_count(), c.enums);
        EXPECT_EQ(file->service_count(), c.services);
    }
}

TEST(SchemaRegistration, EveryServiceAndMethodIsFoundByItsFullName) {
    struct Method {
        const char* name;
        const char* input;
        const char* output;
    };
    const std::vector<Method> public_methods = {
        {"Version", "VersionRequest", "VersionReply"},
        {"Ping", "PingRequest", "PingReply"},
        {"ServiceStatus", "ServiceStatusRequest", "ServiceStatusReply"},
        {"ConfigEdit", "ConfigEditRequest", "ConfigEditReply"},
        {"ConfigDescribe", "ConfigDescribeRequest", "ConfigDescribeReply"},
        {"ConfigDelete", "ConfigDeleteRequest", "ConfigDeleteReply"},
        {"NVMeDriveList", "NVMeDriveListRequest", "NVMeDriveListReply"},
        {"NVMeDriveListPath", "NVMeDriveListPathRequest", "NVMeDriveListPathReply"},
        {"SCSIDriveList", "SCSIDriveListRequest", "SCSIDriveListReply"},
        {"PhysicalDriveCreate", "PhysicalDriveCreateRequest", "PhysicalDriveCreateReply"},
        {"PhysicalDriveList", "PhysicalDriveListRequest", "PhysicalDriveListReply"},
        {"PhysicalDriveListID", "PhysicalDriveListIDRequest", "PhysicalDriveListIDReply"},
        {"PhysicalDriveDescribe", "PhysicalDriveDescribeRequest", "PhysicalDriveDescribeReply"},
        {"PhysicalDriveDelete", "PhysicalDriveDeleteRequest", "PhysicalDriveDeleteReply"},
        {"PhysicalDriveReplace", "PhysicalDriveReplaceRequest", "PhysicalDriveReplaceReply"},
        {"PhysicalDriveEdit", "PhysicalDriveEditRequest", "PhysicalDriveEditReply"},
        {"DriveGroupCreate", "DriveGroupCreateRequest", "DriveGroupCreateReply"},
        {"DriveGroupEdit", "DriveGroupEditRequest", "DriveGroupEditReply"},
        {"DriveGroupList", "DriveGroupListRequest", "DriveGroupListReply"},
        {"DriveGroupListID", "DriveGroupListIDRequest", "DriveGroupListIDReply"},
        {"DriveGroupDescribe", "DriveGroupDescribeRequest", "DriveGroupDescribeReply"},
        {"DriveGroupDelete", "DriveGroupDeleteRequest", "DriveGroupDeleteReply"},
        {"DGStartCopyback", "DGCopybackRequest", "DGCopybackReply"},
        {"DGStopCopyback", "DGCopybackRequest", "DGCopybackReply"},
        {"VirtualDriveCreate", "VirtualDriveCreateRequest", "VirtualDriveCreateReply"},
        {"VirtualDriveEdit", "VirtualDriveEditRequest", "VirtualDriveEditReply"},
        {"VirtualDriveList", "VirtualDriveListRequest", "VirtualDriveListReply"},
        {"VirtualDriveListID", "VirtualDriveListIDRequest", "VirtualDriveListIDReply"},
        {"VirtualDriveDescribe", "VirtualDriveDescribeRequest", "VirtualDriveDescribeReply"},
        {"VirtualDriveDelete", "VirtualDriveDeleteRequest", "VirtualDriveDeleteReply"},
        {"NVMeoFTargetCreate", "NVMeoFTargetCreateRequest", "NVMeoFTargetCreateReply"},
        {"NVMeoFTargetDelete", "NVMeoFTargetDeleteRequest", "NVMeoFTargetDeleteReply"},
        {"RemoteTargetConnect", "RemoteTargetConnectRequest", "RemoteTargetConnectReply"},
        {"RemoteTargetDisconnect", "RemoteTargetDisconnectRequest", "RemoteTargetDisconnectReply"},
        {"RemoteTargetList", "RemoteTargetListRequest", "RemoteTargetListReply"},
        {"NVMeoFTargetExport", "NVMeoFTargetExportRequest", "NVMeoFTargetExportReply"},
        {"NVMeoFTargetUnexport", "NVMeoFTargetUnexportRequest", "NVMeoFTargetUnexportReply"},
        {"NVMeoFTargetList", "NVMeoFTargetListRequest", "NVMeoFTargetListReply"},
        {"NVMeoFTargetDescribe", "NVMeoFTargetDescribeRequest", "NVMeoFTargetDescribeReply"},
        {"ControllerList", "ControllerListRequest", "ControllerListReply"},
        {"ControllerEnable", "ControllerEnableRequest", "ControllerEnableReply"},
        {"ControllerDisable", "ControllerDisableRequest", "ControllerDisableReply"},
        {"ControllerReplace", "ControllerReplaceRequest", "ControllerReplaceReply"},
        {"ControllerDelete", "ControllerDeleteRequest", "ControllerDeleteReply"},
        {"ControllerDescribe", "ControllerDescribeRequest", "ControllerDescribeReply"},
        {"ControllerScan", "ControllerScanRequest", "ControllerScanReply"},
        {"MDDriveImport", "MDDriveImportRequest", "MDDriveImportReply"},
        {"EventList", "EventListRequest", "EventListReply"},
        {"EventDelete", "EventDeleteRequest", "Void"},
        {"EventJson", "EventJsonRequest", "EventJsonReply"},
        {"CCSetScheduleMode", "CCSetScheduleModeRequest", "Void"},
        {"CCSetPolicy", "CCSetPolicyRequest", "Void"},
        {"CCSetExcludedDGs", "CCSetExcludedDGsRequest", "Void"},
        {"CCDescribe", "Void", "CCDescribeReply"},
        {"CCStartManualTask", "CCStartManualTaskRequest", "Void"},
        {"CCStopCurrentTask", "Void", "Void"},
        {"SubscriptionEnable", "Void", "Void"},
        {"SubscriptionDisable", "Void", "Void"},
    };
    const std::vector<Method> private_methods = {
        {"Test", "TestRequest", "TestReply"},
        {"ExtendedVersion", "ExtendedVersionRequest", "ExtendedVersionReply"},
        {"ExtendedVirtualDriveCreate", "ExtendedVirtualDriveCreateRequest",
         "ExtendedVirtualDriveCreateReply"},
    };
    const std::vector<Method> async_methods = {
        {"ListenResourceChange", "Void", "ResourceChangeInfo"},
        {"ManagedResources", "Void", "ManagedResourcesInfo"},
    };
    struct Service {
        const char* name;
        const char* file;
        const std::vector<Method>* methods;
    } services[] = {
        {"zkapi.ZelkoAPIPublic", "zelkoapi_public_service.proto", &public_methods},
        {"zkapi.ZelkoAPIPrivate", "zelkoapi_private_service.proto", &private_methods},
        {"zkapi.ZelkoAsyncAPI", "zelkoapi_async_service.proto", &async_methods},
    };
    ASSERT_EQ(public_methods.size(), 58u);
    for (const auto& s : services) {
        SCOPED_TRACE(s.name);
        const auto* service = pool().FindServiceByName(s.name);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->file()->name(), s.file);
        ASSERT_EQ(service->method_count(), static_cast<int>(s.methods->size()));
        for (int i = 0; i < service->method_count(); ++i) {
            const Method& expected = (*s.methods)[i];
            const std::string full = std::string(s.name) + "." + expected.name;
            const auto* method = pool().FindMethodByName(full);
            ASSERT_NE(method, nullptr) << full;
            EXPECT_EQ(method, service->method(i)) << full << " is declared out of order";
            EXPECT_EQ(method->input_type()->full_name(), std::string("zkapi.") + expected.input);
            EXPECT_EQ(method->output_type()->full_name(), std::string("zkapi.") + expected.output);
            EXPECT_FALSE(method->client_streaming()) << full;
            EXPECT_EQ(method->server_streaming(),
                      full == "zkapi.ZelkoAsyncAPI.ListenResourceChange")
                << full;
        }
    }
    EXPECT_EQ(pool().FindServiceByName("zkapi.ZelkoAPIUnknown"), nullptr);
    EXPECT_EQ(pool().FindMethodByName("zkapi.ZelkoAPIPublic.NoSuchMethod"), nullptr);
}

TEST(SchemaRegistration, EnumerationsKeepTheirDeclaredOrderAndGaps) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> values;
    } cases[] = {
        {"zkapi.DriveGroupFlag",
         {{"DGF_ZERO", 0},
          {"DGF_INCONSISTENT", 1},
          {"DGF_INIT", 2},
          {"DGF_RESYNC", 4},
          {"DGF_DIRTY", 8},
          {"DGF_RESCUE", 16},
          {"DGF_ZERO_INIT", 32},
          {"DGF_SKIP_HEAD_STRIPE", 65536},
          {"DGF_READONLY", 32768}}},
        {"zkapi.PhysicalDriveState",
         {{"PDS_UNKNOWN", 0},
          {"PDS_ONLINE", 1},
          {"PDS_FAILED", 3},
          {"PDS_OFFLINE", 4},
          {"PDS_REBUILD", 5},
          {"PDS_MISSING", 6},
          {"PDS_UNCONFIGURED_GOOD", 7},
          {"PDS_UNCONFIGURED_BAD", 8},
          {"PDS_FOREIGN", 9}}},
        {"zkapi.RebuildSpeed",
         {{"RBS_PLACE_HOLDER", 0},
          {"RBS_LOW", 1},
          {"RBS_NORMAL", 4},
          {"RBS_HIGH", 16},
          {"RBS_EXTREME", 32}}},
        {"zkapi.ResourceType",
         {{"ZELKO_PD", 0},
          {"ZELKO_DG", 1},
          {"ZELKO_VD", 2},
          {"ZELKO_CX", 3},
          {"ZELKO_ET", 4},
          {"ZELKO_RT", 5},
          {"ZELKO_ND", 6},
          {"ZELKO_SD", 7},
          {"ZELKO_CC", 8},
          {"SERVICE_STATUS", 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* e = pool().FindEnumTypeByName(c.name);
        ASSERT_NE(e, nullptr);
        std::vector<std::pair<std::string, int>> values;
        for (int i = 0; i < e->value_count(); ++i)
            values.emplace_back(e->value(i)->name(), e->value(i)->number());
        EXPECT_EQ(values, c.values);
    }
}

TEST(SchemaRegistration, OneofsAndNestedMessagesAreAsDeclared) {
    struct Case {
        const char* message;
        const char* oneof;
        std::vector<std::string> members;
    } cases[] = {
        {"zkapi.ConfigEditRequest", "value", {"led_conf", "sed_conf"}},
        {"zkapi.ConfigDescribeReply", "value", {"led_conf", "sed_reply"}},
        {"zkapi.ConfigDeleteRequest", "value", {"sed_req"}},
        {"zkapi.PhysicalDriveEditRequest", "payload", {"sed_key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto* m = pool().FindMessageTypeByName(c.message);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->oneof_decl_count(), 1);
        const auto* oneof = m->oneof_decl(0);
        EXPECT_EQ(oneof->name(), c.oneof);
        std::vector<std::string> members;
        for (int i = 0; i < oneof->field_count(); ++i)
            members.push_back(oneof->field(i)->name());
        EXPECT_EQ(members, c.members);
    }
    for (const char* nested :
         {"zkapi.ExportedTargetInfo.IfaceIP", "zkapi.ExportedTargetConfig.IfaceIP",
          "zkapi.ExportedTargetConfig.Subsystem"}) {
        EXPECT_NE(pool().FindMessageTypeByName(nested), nullptr) << nested;
    }
    const auto* abstract = pool().FindMessageTypeByName("zkapi.PhysicalDriveAbstract");
    ASSERT_NE(abstract, nullptr);
    EXPECT_EQ(abstract->FindFieldByNumber(2045)->name(), "serial");
    EXPECT_EQ(abstract->FindFieldByNumber(2047)->name(), "uuid");
    EXPECT_EQ(abstract->FindFieldByNumber(16), nullptr);
}

}  // namespace
