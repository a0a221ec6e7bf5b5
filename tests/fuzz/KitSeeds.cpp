// Writes kit files into a folder, as seeds for the kit fuzzer: kits as ZIVO writes
// them, and as people write them by hand.
#include "kit/KitFile.h"

#include <juce_events/juce_events.h>

#include <iostream>

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: zivo_kit_seeds OUTPUT_FOLDER" << std::endl;
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    auto kit = zivo::kit::defaultKit();
    folder.getChildFile ("default.zivokit").replaceWithText (zivo::kit::writeKit (kit));

    const auto& table = zivo::kit::parameterTable();
    for (size_t i = 0; i < table.size(); ++i)
        kit.values[i] = table[i].isSwitch ? (float) (i % 3 == 0) : table[i].minimum + (table[i].maximum - table[i].minimum) * (float) (i % 10) / 10.0f;
    kit.program = 3;
    folder.getChildFile ("edited.zivokit").replaceWithText (zivo::kit::writeKit (kit));

    folder.getChildFile ("by-hand.zivokit").replaceWithText (
        "<?xml version=\"1.0\"?>\n<!-- four on the floor -->\n<zivokit format=\"1\" program=\"2\">\n"
        "  <param id=\"kick_s0\" value=\"1\"/><param id=\"kick_s4\" value=\"1\"/>\n"
        "  <param id=\"kick_s8\" value=\"1\"/><param id=\"kick_s12\" value=\"1\"/>\n"
        "  <param id=\"swing\" value=\"0.25\"/><param id=\"volume\" value=\"-12.5\"/>\n"
        "  <param id=\"snare_tune\" value=\"1.5\"/> <![CDATA[ ]]> &amp;&#x41;\n</zivokit>\n");
    std::cout << folder.getFullPathName() << std::endl;
    return 0;
}
