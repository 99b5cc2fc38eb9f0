/*
 * Diagnoses a library again and prints a problem record for each fault of kind functionMissing,
 * with its file, function and chain as further fields. Other kinds of fault are passed over, and
 * nothing is printed where the diagnosis fails.
 */
#include "StubWarning.h"

#include "Inspection.h"

#include <storage/sharedlib/Inspect.h>

#include <string>

namespace probe {

namespace sl = storage::sharedlib;

void warnOfStubs(Printer& out, const sl::Path& library, const Options& options) {
    sl::ErrorCode error;
    sl::LoadDiagnosis diagnosis;
    std::string refused;
    if (!diagnose(library, options, diagnosis, error, refused) || error) {
        return;
    }
    // Looks for a match before the list is opened, so that a diagnosis without one leaves no empty
    // `stubbed` list.
    bool any = false;
    for (const sl::LoadDiagnosis::Fault& fault : diagnosis.faults) {
        any = any || fault.kind == sl::LoadDiagnosis::Kind::functionMissing;
    }
    if (!any) {
        return;
    }
    const ListScope stubbed(out, "stubbed");
    // Counted by index because faultBrief takes the fault's place among all faults, skipped kinds
    // included.
    for (std::size_t i = 0; i < diagnosis.faults.size(); ++i) {
        const sl::LoadDiagnosis::Fault& fault = diagnosis.faults[i];
        if (fault.kind != sl::LoadDiagnosis::Kind::functionMissing) {
            continue;
        }
        const RecordScope line(out, Line::problem);
        out.message(Field("brief", "warning: ", ":"), diagnosis.faultBrief(i));
        out.absent(textOnly("the system bound a stub in its place, which ends the process when called"));
        out.text(jsonOnly("file"), fault.file);
        out.fileText(jsonOnly("function"), fault.function);
        const ListScope chain(out, "chain", Shown::jsonOnly);
        for (const std::string& name : fault.chain) {
            out.fileText(jsonOnly({}), name);
        }
    }
}

} // namespace probe
