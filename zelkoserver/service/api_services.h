#pragma once
// The public and private management services: thin bindings of the gRPC
// methods to the storage engine's operations of the same name.
//
// Each service holds the engine only weakly, so it never keeps it alive.
// Every framed call first takes a strong reference: when the engine is gone
// it answers UNAVAILABLE "server is closing" and leaves the reply untouched;
// otherwise the operation's own status is the answer. The services keep no
// other state and take no lock; the engine serialises its operations.
#include <memory>

#include "zelkoapi_private.pb.h"
#include "zelkoapi_private_service.grpc.pb.h"
#include "zelkoapi_public.pb.h"
#include "zelkoapi_public_service.grpc.pb.h"

class ZelkoService;

// The rpcs of the public service: X(rpc, request, reply, kind). `framed`
// calls the engine operation of the same name; `not_implemented` answers
// UNIMPLEMENTED at once without touching anything; `not_available` is framed
// but answers UNIMPLEMENTED, for operations this engine does not offer yet.
#define ZELKO_PUBLIC_RPCS(X)                                                         \
    X(Version, VersionRequest, VersionReply, framed)                                 \
    X(Ping, PingRequest, PingReply, framed)                                          \
    X(ServiceStatus, ServiceStatusRequest, ServiceStatusReply, framed)               \
    X(ConfigEdit, ConfigEditRequest, ConfigEditReply, not_available)                 \
    X(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply, not_available)     \
    X(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply, not_available)           \
    X(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply, not_available)        \
    X(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply,           \
      not_available)                                                                 \
    X(SCSIDriveList, SCSIDriveListRequest, SCSIDriveListReply, not_available)        \
    X(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply,     \
      not_available)                                                                 \
    X(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply,           \
      not_available)                                                                 \
    X(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply,     \
      not_available)                                                                 \
    X(PhysicalDriveDescribe, PhysicalDriveDescribeRequest,                           \
      PhysicalDriveDescribeReply, not_available)                                     \
    X(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply,     \
      not_available)                                                                 \
    X(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply,  \
      not_available)                                                                 \
    X(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply,           \
      not_available)                                                                 \
    X(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply,              \
      not_available)                                                                 \
    X(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply, not_available)     \
    X(DriveGroupList, DriveGroupListRequest, DriveGroupListReply, not_available)     \
    X(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply,              \
      not_available)                                                                 \
    X(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply,        \
      not_available)                                                                 \
    X(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply,              \
      not_available)                                                                 \
    X(DGStartCopyback, DGCopybackRequest, DGCopybackReply, not_implemented)          \
    X(DGStopCopyback, DGCopybackRequest, DGCopybackReply, not_implemented)           \
    X(VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply,        \
      not_available)                                                                 \
    X(VirtualDriveEdit, VirtualDriveEditRequest, VirtualDriveEditReply,              \
      not_available)                                                                 \
    X(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply,              \
      not_available)                                                                 \
    X(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply,        \
      not_available)                                                                 \
    X(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply,  \
      not_available)                                                                 \
    X(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply,        \
      not_available)                                                                 \
    X(NVMeoFTargetCreate, NVMeoFTargetCreateRequest, NVMeoFTargetCreateReply,        \
      framed)                                                                        \
    X(NVMeoFTargetDelete, NVMeoFTargetDeleteRequest, NVMeoFTargetDeleteReply,        \
      framed)                                                                        \
    X(RemoteTargetConnect, RemoteTargetConnectRequest, RemoteTargetConnectReply,     \
      framed)                                                                        \
    X(RemoteTargetDisconnect, RemoteTargetDisconnectRequest,                         \
      RemoteTargetDisconnectReply, framed)                                           \
    X(RemoteTargetList, RemoteTargetListRequest, RemoteTargetListReply, framed)      \
    X(NVMeoFTargetExport, NVMeoFTargetExportRequest, NVMeoFTargetExportReply,        \
      framed)                                                                        \
    X(NVMeoFTargetUnexport, NVMeoFTargetUnexportRequest, NVMeoFTargetUnexportReply,  \
      framed)                                                                        \
    X(NVMeoFTargetList, NVMeoFTargetListRequest, NVMeoFTargetListReply, framed)      \
    X(NVMeoFTargetDescribe, NVMeoFTargetDescribeRequest, NVMeoFTargetDescribeReply,  \
      framed)                                                                        \
    X(ControllerList, ControllerListRequest, ControllerListReply, not_implemented)   \
    X(ControllerEnable, ControllerEnableRequest, ControllerEnableReply,              \
      not_implemented)                                                               \
    X(ControllerDisable, ControllerDisableRequest, ControllerDisableReply,           \
      not_implemented)                                                               \
    X(ControllerReplace, ControllerReplaceRequest, ControllerReplaceReply,           \
      not_implemented)                                                               \
    X(ControllerDelete, ControllerDeleteRequest, ControllerDeleteReply,              \
      not_implemented)                                                               \
    X(ControllerDescribe, ControllerDescribeRequest, ControllerDescribeReply,        \
      not_implemented)                                                               \
    X(ControllerScan, ControllerScanRequest, ControllerScanReply, not_implemented)   \
    X(MDDriveImport, MDDriveImportRequest, MDDriveImportReply, not_implemented)      \
    X(EventList, EventListRequest, EventListReply, framed)                           \
    X(EventDelete, EventDeleteRequest, Void, framed)                                 \
    X(EventJson, EventJsonRequest, EventJsonReply, framed)                           \
    X(CCSetScheduleMode, CCSetScheduleModeRequest, Void, not_available)              \
    X(CCSetPolicy, CCSetPolicyRequest, Void, not_available)                          \
    X(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void, not_available)                \
    X(CCDescribe, Void, CCDescribeReply, not_available)                              \
    X(CCStartManualTask, CCStartManualTaskRequest, Void, not_available)              \
    X(CCStopCurrentTask, Void, Void, not_available)                                  \
    X(SubscriptionEnable, Void, Void, framed)                                        \
    X(SubscriptionDisable, Void, Void, framed)

#define ZELKO_PRIVATE_RPCS(X)                                                        \
    X(Test, TestRequest, TestReply, framed)                                          \
    X(ExtendedVersion, ExtendedVersionRequest, ExtendedVersionReply, framed)         \
    X(ExtendedVirtualDriveCreate, ExtendedVirtualDriveCreateRequest,                 \
      ExtendedVirtualDriveCreateReply, not_available)

inline constexpr char kServerClosingText[] = "server is closing";
inline constexpr char kNotImplementedText[] = "This method is not implemented yet";

#define ZELKO_RPC_DECLARE(rpc, request, reply, kind)                                  \
    grpc::Status rpc(grpc::ServerContext* context, const zkapi::request* in,         \
                     zkapi::reply* out) override;

class ZelkoPublicService : public zkapi::ZelkoAPIPublic::Service {
  public:
    explicit ZelkoPublicService(std::weak_ptr<ZelkoService> service)
        : service_(std::move(service)) {}
    ZELKO_PUBLIC_RPCS(ZELKO_RPC_DECLARE)

  private:
    std::weak_ptr<ZelkoService> service_;
};

class ZelkoPrivateAPIService : public zkapi::ZelkoAPIPrivate::Service {
  public:
    explicit ZelkoPrivateAPIService(std::weak_ptr<ZelkoService> service)
        : service_(std::move(service)) {}
    ZELKO_PRIVATE_RPCS(ZELKO_RPC_DECLARE)

  private:
    std::weak_ptr<ZelkoService> service_;
};

#undef ZELKO_RPC_DECLARE
