// The LV2 bundle's description of the plug-in, read from its Turtle: every parameter
// with the plug-in's own id, name, range and default, and the programs as presets.
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <regex>

namespace
{
// Reads a file from the built LV2 bundle's folder; a missing file reads as an empty string, so the
// checks below fail rather than throw.
juce::String readBundleFile (const char* name)
{
    return juce::File (ZIVO_LV2_BUNDLE).getChildFile (name).loadFileAsString();
}

struct DeclaredParameter
{
    std::string name;
    double defaultValue, minimum, maximum;
};

// The parameters dsp.ttl declares, by id.
std::map<std::string, DeclaredParameter> declaredParameters()
{
    const auto turtle = readBundleFile ("dsp.ttl").toStdString();
    // Matches a parameter only with its properties in exactly this order; the groups are the id,
    // label, default, minimum and maximum. A parameter written otherwise is not found, and the
    // count check then fails.
    const std::regex parameter (R"re(plug:(\w+)\s+a lv2:Parameter ;\s+rdfs:label "([^"]*)" ;\s+rdfs:range atom:Float ;\s+)re"
                                R"re(lv2:default (\S+) ;\s+lv2:minimum (\S+) ;\s+lv2:maximum ([-0-9.e]+))re");
    std::map<std::string, DeclaredParameter> found;
    for (auto match = std::sregex_iterator (turtle.begin(), turtle.end(), parameter); match != std::sregex_iterator(); ++match)
        found[(*match)[1]] = { (*match)[2], std::stod ((*match)[3]), std::stod ((*match)[4]), std::stod ((*match)[5]) };
    return found;
}
}

TEST (Lv2Bundle, DeclaresEveryParameterWithItsNameRangeAndDefault)
{
    ZivoProcessor processor;
    const auto declared = declaredParameters();
    // Equal counts, together with each id being found below, mean no parameter is missing or
    // extra.
    EXPECT_EQ (declared.size(), (size_t) processor.getParameters().size());

    for (auto* parameter : processor.getParameters())
    {
        auto& ranged = dynamic_cast<juce::RangedAudioParameter&> (*parameter);
        const auto id = ranged.getParameterID().toStdString();
        const auto found = declared.find (id);
        ASSERT_NE (found, declared.end()) << id;
        const auto& range = ranged.getNormalisableRange();
        EXPECT_EQ (found->second.name, ranged.getName (100).toStdString()) << id;
        EXPECT_NEAR (found->second.minimum, range.start, 1e-6) << id;
        EXPECT_NEAR (found->second.maximum, range.end, 1e-6) << id;
        // The default is stored on the 0 to 1 scale, so it is converted through the range into the
        // plain units the Turtle declares.
        EXPECT_NEAR (found->second.defaultValue, range.convertFrom0to1 (ranged.getDefaultValue()), 1e-5) << id;
    }
}

TEST (Lv2Bundle, OffersTheFactoryProgramsAsPresets)
{
    ZivoProcessor processor;
    const auto manifest = readBundleFile ("manifest.ttl");
    for (int i = 0; i < processor.getNumPrograms(); ++i)
        EXPECT_TRUE (manifest.contains ("rdfs:label \"" + processor.getProgramName (i) + "\" ;\n\tstate:state [ <urn:qelaudio:zivo:Program> \""
                                        + juce::String (i) + "\"^^xsd:int ; ]"))
            << processor.getProgramName (i);
}
