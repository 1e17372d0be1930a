// The localisation file of the event catalogue ("l10n\en-us.json") as the
// event log reads it when it is created, and a rendering of every message of
// the catalogue it makes.
#include "fuzz/fuzz_support.h"
#include "zelkoserver/state/event_catalogue.h"

namespace zelko::fuzz {

std::vector<Seed> seeds() {
    return {
        {"builtin", std::string(builtin_event_catalogue())},
        {"versions", R"({"ov.a":{"code":7,"severity":"warning","messages":{"0":"old ${x}","2":"new ${x} ${y"}},)"
                     R"("ov.b":{"code":7.5,"severity":"fatal","messages":{"00":"${}$"}}})"},
    };
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto file = zelko::fuzz::installation_file("l10n", "en-us.json");
    zelko::fuzz::write_input(file, data, size);
    EventTypeMap event_types;
    EventCatalogueMap catalogue;
    if (load_event_catalogue(event_types, catalogue)) {
        const EventKeys keys = {{"dg_id", "1"}, {"x", "${x}"}, {"y", "$"}};
        for (const auto& [code, info] : event_types) {
            (void)render_event_message(info.message, keys);
        }
        for (const auto& [key, entity] : catalogue) {
            (void)entity.ByteSizeLong();
        }
    }
    return 0;
}
