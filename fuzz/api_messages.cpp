// The messages the management API receives: the request message of every
// method of the three services, parsed from any bytes, with every enumeration
// value and every text in it (at any depth) handed to the enumeration-name and
// parse helpers that the services use on them.
//
// Input: one byte chooses the request type (in the order of full names), the
// rest is the serialised message. The seeds are one filled-in request of
// each type.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "fuzz/fuzz_support.h"
#include "fuzz/proto_bytes.h"
#include "zelkoapi_public.pb.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/state/event_catalogue.h"

namespace {

namespace pb = google::protobuf;

// The set drops request types shared by several methods and sorts the rest by full name. That
// order gives the first input byte its meaning, for seeds() and the fuzz entry alike, so a new
// request type can shift the bytes of the types after it. A service that the pool does not know
// adds nothing.
std::vector<const pb::Descriptor*> request_types() {
    std::set<std::string> names;
    for (const char* service : {"zkapi.ZelkoAPIPublic", "zkapi.ZelkoAPIPrivate", "zkapi.ZelkoAsyncAPI"}) {
        const auto* s = pb::DescriptorPool::generated_pool()->FindServiceByName(service);
        for (int m = 0; s != nullptr && m < s->method_count(); ++m) {
            names.insert(s->method(m)->input_type()->full_name());
        }
    }
    std::vector<const pb::Descriptor*> types;
    for (const auto& name : names) {
        types.push_back(pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name));
    }
    return types;
}

// Every helper that takes a number of an enumeration of the API.
void use_number(int value) {
    (void)drive_group_mode_name(static_cast<zkapi::DriveGroupMode>(value));
    (void)drive_group_state_name(static_cast<zkapi::DriveGroupState>(value));
    (void)physical_drive_state_name(static_cast<zkapi::PhysicalDriveState>(value));
    (void)physical_drive_type_name(static_cast<zkapi::PhysicalDriveType>(value));
    (void)led_pattern_name(static_cast<zkapi::LedPattern>(value));
    (void)led_state_name(static_cast<zkapi::LedState>(value));
    (void)led_type_name(static_cast<zkapi::LedType>(value));
    (void)rebuild_speed_name(static_cast<zkapi::RebuildSpeed>(value));
    (void)dg_state_is_active(static_cast<zkapi::DriveGroupState>(value));
    (void)pd_state_is_online_or_rebuild(static_cast<zkapi::PhysicalDriveState>(value));
    (void)pd_state_is_usable(static_cast<zkapi::PhysicalDriveState>(value));
    (void)dg_state_to_event_code(static_cast<zkapi::DriveGroupState>(value));
    (void)pd_state_to_event_code(static_cast<zkapi::PhysicalDriveState>(value));
}

// Each text goes to all five parsers, whichever field it came from, and the results are dropped:
// only the parsing itself is exercised.
void use_text(const std::string& text) {
    (void)parse_event_severity(text);
    (void)parse_led_pattern(text);
    (void)parse_led_state(text);
    (void)parse_led_type(text);
    (void)parse_physical_drive_marker(text);
}

// Visits the fields that ListFields reports, which are the set singular fields and the non-empty
// repeated ones, and recurses into messages. Reflection shows a map as a repeated field of entry
// messages, so its keys and values are reached too.
void walk(const pb::Message& message) {
    const pb::Reflection* reflection = message.GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const auto* field : fields) {
        const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
        for (int i = 0; i < count; ++i) {
            const bool repeated = field->is_repeated();
            switch (field->cpp_type()) {
                case pb::FieldDescriptor::CPPTYPE_ENUM:
                    // The plain number is read rather than a value descriptor, so numbers that the
                    // enumeration does not declare reach the helpers as well.
                    use_number(repeated ? reflection->GetRepeatedEnumValue(message, field, i)
                                        : reflection->GetEnumValue(message, field));
                    break;
                case pb::FieldDescriptor::CPPTYPE_INT32:
                    use_number(repeated ? reflection->GetRepeatedInt32(message, field, i)
                                        : reflection->GetInt32(message, field));
                    break;
                case pb::FieldDescriptor::CPPTYPE_STRING:
                    use_text(repeated ? reflection->GetRepeatedString(message, field, i)
                                      : reflection->GetString(message, field));
                    break;
                case pb::FieldDescriptor::CPPTYPE_MESSAGE:
                    walk(repeated ? reflection->GetRepeatedMessage(message, field, i)
                                  : reflection->GetMessage(message, field));
                    break;
                default:
                    break;
            }
        }
    }
}

// Fills every field with a typical value, two levels deep.
void fill(pb::Message& message, int depth) {
    // seeds() starts at depth 0. Message fields are created and filled at depths 0 and 1 and left
    // unset at depth 2, which also ends the recursion for types that contain themselves.
    const pb::Descriptor* type = message.GetDescriptor();
    const pb::Reflection* reflection = message.GetReflection();
    for (int f = 0; f < type->field_count(); ++f) {
        const auto* field = type->field(f);
        // Setting one member of a oneof clears the others, so only the first is filled. An
        // optional proto3 field sits alone in a oneof of its own at index 0 and is therefore still
        // filled.
        if (field->containing_oneof() != nullptr && field->index_in_oneof() != 0) {
            continue;
        }
        const bool repeated = field->is_repeated();
        switch (field->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_ENUM: {
                const auto* e = field->enum_type();
                // The last declared value is taken because the first one of a proto3 enumeration
                // is zero, and a singular field without presence is not serialised when it holds
                // zero. The numbers below are non-zero with the same effect.
                const int value = e->value(e->value_count() - 1)->number();
                repeated ? reflection->AddEnumValue(&message, field, value)
                         : reflection->SetEnumValue(&message, field, value);
                break;
            }
            case pb::FieldDescriptor::CPPTYPE_INT32:
                repeated ? reflection->AddInt32(&message, field, 1) : reflection->SetInt32(&message, field, 1);
                break;
            case pb::FieldDescriptor::CPPTYPE_UINT32:
                repeated ? reflection->AddUInt32(&message, field, 2) : reflection->SetUInt32(&message, field, 2);
                break;
            case pb::FieldDescriptor::CPPTYPE_INT64:
                repeated ? reflection->AddInt64(&message, field, 3) : reflection->SetInt64(&message, field, 3);
                break;
            case pb::FieldDescriptor::CPPTYPE_UINT64:
                repeated ? reflection->AddUInt64(&message, field, 4) : reflection->SetUInt64(&message, field, 4);
                break;
            case pb::FieldDescriptor::CPPTYPE_BOOL:
                repeated ? reflection->AddBool(&message, field, true) : reflection->SetBool(&message, field, true);
                break;
            case pb::FieldDescriptor::CPPTYPE_STRING:
                repeated ? reflection->AddString(&message, field, "Blink")
                         : reflection->SetString(&message, field, "nqn.2026-01.com.zelko.sim:a");
                break;
            case pb::FieldDescriptor::CPPTYPE_MESSAGE:
                if (depth < 2) {
                    // A repeated field gets exactly one element, a map one entry.
                    fill(repeated ? *reflection->AddMessage(&message, field)
                                  : *reflection->MutableMessage(&message, field),
                         depth + 1);
                }
                break;
            // Floating-point fields stay unset.
            default:
                break;
        }
    }
}

}  // namespace

namespace zelko::fuzz {

std::vector<Seed> seeds() {
    const auto types = request_types();
    std::vector<Seed> out;
    for (size_t i = 0; i < types.size(); ++i) {
        std::unique_ptr<pb::Message> message(
            pb::MessageFactory::generated_factory()->GetPrototype(types[i])->New());
        fill(*message, 0);
        // The leading byte is the type's index, which the fuzz entry maps back with a modulo:
        // index 2 is written as byte 2 and selects types[2] again. This holds for up to 256 types,
        // as the index must fit in one byte.
        out.push_back({types[i]->name(), std::string(1, static_cast<char>(i)) + stable_bytes(*message)});
    }
    return out;
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first call and kept, so the descriptor lookups are not repeated for every
    // input.
    static const std::vector<const pb::Descriptor*> types = request_types();
    // Without a first byte there is no type to choose, and an empty list would make the modulo
    // below divide by zero.
    if (size == 0 || types.empty()) {
        return 0;
    }
    // The modulo lets every byte value select a type: with 40 types, byte 45 would select index 5.
    const pb::Descriptor* type = types[data[0] % types.size()];
    // The factory keeps the prototype; New() returns a separate message that the caller owns,
    // hence the unique_ptr.
    std::unique_ptr<pb::Message> message(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
    // Bytes that do not parse are dropped without a walk. An input of one byte leaves zero bytes
    // to parse, which gives an empty message in which the walk finds no fields.
    if (message->ParseFromArray(data + 1, static_cast<int>(size - 1))) {
        walk(*message);
    }
    return 0;
}
