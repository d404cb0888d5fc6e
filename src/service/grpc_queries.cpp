// Register queries of GrpcServerImpl: the register list, the serial-number check, the
// information of the register with id 1, and the marking-code permission acknowledgement.
// Problems travel inside the reply; every handler here answers OK.
#include "driver/kkt_errors.h"
#include "frame/logger.h"
#include "service/grpc_errors.h"
#include "service/grpc_server.h"

namespace qarn {
namespace {

// The list marks a register in Error with this text; GetEcrInfo does not mark it at all.
constexpr const char* kListedInErrorText = "Hardware Error or Disconnected";
// Connect's reply when no register has the requested serial.
constexpr const char* kEcrNotFoundText = "ECR not found";

// The 16 register fields in field-number order, each value as its getter returns it.
void fillEcrInfo(const Device& device, qarn_tspiot::EcrInfo& info) {
    info.set_ecr_serial(device.getSerial());
    info.set_ecr_reg_number(device.getRegNumber());
    info.set_ecr_inn(device.getInn());
    info.set_fn_serial(device.getFnSerial());
    info.set_fn_version(device.getFnVersion());
    info.set_fn_validity_date(device.getFnValidityDate());
    info.set_fn_fiscal_document_number(device.getFnFiscalDocumentNumber());
    info.set_fn_fiscal_document_count(device.getFnFiscalDocumentCount());
    info.set_fn_free_memory(device.getFnFreeMemory());
    info.set_model_name(device.getModelName());
    info.set_ecr_fw_version(device.getFwVersion());
    info.set_qarn_version(device.getGatewayVersion());
    info.set_developer(device.getDeveloper());
    info.set_manufacturer(device.getManufacturer());
    // A plain cast, so the register's shift-state numbers must equal those of
    // qarn_tspiot::ShiftState.
    info.set_shift_state(static_cast<qarn_tspiot::ShiftState>(device.getShiftState()));
    info.set_ecr_date_time(device.getDateTime());
}

}  // namespace

grpc::Status GrpcServerImpl::GetConnectedEcrList(grpc::ServerContext*, const google::protobuf::Empty*,
                                                 qarn_tspiot::EcrList* reply) {
    Logger& log = Logger::instance();
    log.info("[gRPC] Запрос списка подключенных ККТ.");
    // Every registered register is listed whatever its state, in the order getAllDevices gives; a
    // state other than Error adds no error record.
    for (const auto& device : deviceManager.getAllDevices()) {
        qarn_tspiot::EcrInfo* info = reply->add_list();
        log.info("[gRPC] ККТ - " + device->getSerial());
        fillEcrInfo(*device, *info);
        if (device->getState() == DeviceState::Error) {
            // The module text is empty here, unlike the crypto handlers' errors, which name the
            // gateway or the register.
            fillError(*info->mutable_error(), GatewayError::NotConnected, kListedInErrorText, "");
        }
    }
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::Connect(grpc::ServerContext*, const qarn_tspiot::EcrInfo* request,
                                     qarn_tspiot::Error* reply) {
    Logger& log = Logger::instance();
    log.info("[gRPC] Connect.");
    const auto devices = deviceManager.getAllDevices();
    log.info("[gRPC] Connection to " + request->ecr_serial());
    // The serial must match exactly; the first match accepts and leaves the reply untouched, an
    // Error with no field set.
    for (const auto& device : devices) {
        if (device->getSerial() == request->ecr_serial()) {
            log.info("[gRPC] Connection accepted");
            return grpc::Status::OK;
        }
    }
    // A serial that no register has is reported as NotConnected, with an empty module text.
    fillError(*reply, GatewayError::NotConnected, kEcrNotFoundText, "");
    log.info("[gRPC] Connection rejected");
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::GetEcrInfo(grpc::ServerContext*, const google::protobuf::Empty*,
                                        qarn_tspiot::EcrInfo* reply) {
    // Only the register with this id is consulted; any other registered register is invisible to
    // this call.
    const auto device = deviceManager.getDevice(kSingleRegisterId);
    if (!device) {
        // NotConfigured only when that id is missing; a register present in any state is described
        // without an error.
        fillError(*reply->mutable_error(), GatewayError::NotConfigured,
                  kktErrorText(GatewayError::NotConfigured), "");
        return grpc::Status::OK;
    }
    fillEcrInfo(*device, *reply);
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::SetImcPermission(grpc::ServerContext*, const qarn_tspiot::ImcPermission* request,
                                              google::protobuf::Empty*) {
    // Only logged: the answer is passed on to no register.
    Logger::instance().info(request->success() ? "[gRPC] SetImcPermission: ALLOWED"
                                               : "[gRPC] SetImcPermission: DENIED");
    return grpc::Status::OK;
}

}  // namespace qarn
