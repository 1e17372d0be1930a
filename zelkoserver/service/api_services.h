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
// calls the engine operation of the same name; `mapped` is framed too, but
// its operation takes another message (or a further argument), built from
// the request by the mappings below; `not_implemented` answers UNIMPLEMENTED
// at once without touching anything.
#define ZELKO_PUBLIC_RPCS(X)                                                                      \
    X(Version, VersionRequest, VersionReply, framed)                                              \
    X(Ping, PingRequest, PingReply, framed)                                                       \
    X(ServiceStatus, ServiceStatusRequest, ServiceStatusReply, framed)                            \
    X(ConfigEdit, ConfigEditRequest, ConfigEditReply, framed)                                     \
    X(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply, framed)                         \
    X(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply, framed)                               \
    X(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply, framed)                            \
    X(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply, framed)                \
    X(SCSIDriveList, SCSIDriveListRequest, SCSIDriveListReply, framed)                            \
    X(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply, mapped)          \
    X(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply, framed)                \
    X(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply, framed)          \
    X(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply, framed)    \
    X(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply, mapped)          \
    X(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply, framed)       \
    X(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply, framed)                \
    X(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply, framed)                   \
    X(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply, framed)                         \
    X(DriveGroupList, DriveGroupListRequest, DriveGroupListReply, framed)                         \
    X(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply, framed)                   \
    X(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply, framed)             \
    X(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply, framed)                   \
    X(DGStartCopyback, DGCopybackRequest, DGCopybackReply, not_implemented)                       \
    X(DGStopCopyback, DGCopybackRequest, DGCopybackReply, not_implemented)                        \
    X(VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply, mapped)             \
    X(VirtualDriveEdit, VirtualDriveEditRequest, VirtualDriveEditReply, framed)                   \
    X(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply, framed)                   \
    X(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply, framed)             \
    X(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply, framed)       \
    X(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply, framed)             \
    X(NVMeoFTargetCreate, NVMeoFTargetCreateRequest, NVMeoFTargetCreateReply, framed)             \
    X(NVMeoFTargetDelete, NVMeoFTargetDeleteRequest, NVMeoFTargetDeleteReply, framed)             \
    X(RemoteTargetConnect, RemoteTargetConnectRequest, RemoteTargetConnectReply, framed)          \
    X(RemoteTargetDisconnect, RemoteTargetDisconnectRequest, RemoteTargetDisconnectReply, framed) \
    X(RemoteTargetList, RemoteTargetListRequest, RemoteTargetListReply, framed)                   \
    X(NVMeoFTargetExport, NVMeoFTargetExportRequest, NVMeoFTargetExportReply, framed)             \
    X(NVMeoFTargetUnexport, NVMeoFTargetUnexportRequest, NVMeoFTargetUnexportReply, framed)       \
    X(NVMeoFTargetList, NVMeoFTargetListRequest, NVMeoFTargetListReply, framed)                   \
    X(NVMeoFTargetDescribe, NVMeoFTargetDescribeRequest, NVMeoFTargetDescribeReply, framed)       \
    X(ControllerList, ControllerListRequest, ControllerListReply, not_implemented)                \
    X(ControllerEnable, ControllerEnableRequest, ControllerEnableReply, not_implemented)          \
    X(ControllerDisable, ControllerDisableRequest, ControllerDisableReply, not_implemented)       \
    X(ControllerReplace, ControllerReplaceRequest, ControllerReplaceReply, not_implemented)       \
    X(ControllerDelete, ControllerDeleteRequest, ControllerDeleteReply, not_implemented)          \
    X(ControllerDescribe, ControllerDescribeRequest, ControllerDescribeReply, not_implemented)    \
    X(ControllerScan, ControllerScanRequest, ControllerScanReply, not_implemented)                \
    X(MDDriveImport, MDDriveImportRequest, MDDriveImportReply, not_implemented)                   \
    X(EventList, EventListRequest, EventListReply, framed)                                        \
    X(EventDelete, EventDeleteRequest, Void, framed)                                              \
    X(EventJson, EventJsonRequest, EventJsonReply, framed)                                        \
    X(CCSetScheduleMode, CCSetScheduleModeRequest, Void, framed)                                  \
    X(CCSetPolicy, CCSetPolicyRequest, Void, framed)                                              \
    X(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void, framed)                                    \
    X(CCDescribe, Void, CCDescribeReply, framed)                                                  \
    X(CCStartManualTask, CCStartManualTaskRequest, Void, framed)                                  \
    X(CCStopCurrentTask, Void, Void, framed)                                                      \
    X(SubscriptionEnable, Void, Void, framed)                                                     \
    X(SubscriptionDisable, Void, Void, framed)

#define ZELKO_PRIVATE_RPCS(X)                                                \
    X(Test, TestRequest, TestReply, framed)                                  \
    X(ExtendedVersion, ExtendedVersionRequest, ExtendedVersionReply, framed) \
    X(ExtendedVirtualDriveCreate, ExtendedVirtualDriveCreateRequest,         \
      ExtendedVirtualDriveCreateReply, mapped)

inline constexpr char kServerClosingText[] = "server is closing";
inline constexpr char kNotImplementedText[] = "This method is not implemented yet";
// The answer (UNIMPLEMENTED) to a drive creation that asks for self-encryption
// set-up: the operation has no way to carry a key or an ownership step, and
// taking the drive in without them would report a set-up that never happened.
inline constexpr char kNotSupportedText[] = "not supported";

// The request mappings of the `mapped` rpcs.
// PhysicalDriveCreate: the devices, doorbell forwarding and restricted size
// copied, one automatic id (-1) per device, a plain (not replacing) creation.
zkapi::PhysicalDriveCreateParameter pd_create_parameter(
    const zkapi::PhysicalDriveCreateRequest& request);
// Whether a PhysicalDriveCreate asks for self-encryption set-up (a key, or an
// initialisation type other than none): such a request is refused.
bool asks_for_sed(const zkapi::PhysicalDriveCreateRequest& request);
// PhysicalDriveDelete: the ids copied, a plain (not replacing) deletion; the
// request's `replace` and `secure_erase` are not passed on.
zkapi::PhysicalDriveDeleteParameter pd_delete_parameter(
    const zkapi::PhysicalDriveDeleteRequest& request);
// ExtendedVirtualDriveCreate: the public creation request with name, group,
// size, all_size and description copied, no serial, ranges or legacy layout.
zkapi::VirtualDriveCreateRequest vd_create_request(
    const zkapi::ExtendedVirtualDriveCreateRequest& request);

#define ZELKO_RPC_DECLARE(rpc, request, reply, kind)                                            \
    grpc::Status rpc(grpc::ServerContext* context, const zkapi::request* in, zkapi::reply* out) \
        override;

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
