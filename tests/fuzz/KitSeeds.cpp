// Writes files into a folder, as seeds for the kit fuzzer: kits as ZIVO writes them,
// as people write them by hand and as damage leaves them (a byte that becomes a UTF-8
// lead, a file cut short, a span repeated); a VST 3 preset and the app's settings as
// they hold a state; a drum track as a MIDI file.
#include "kit/KitFile.h"
#include "kit/KitTransfer.h"
#include "render/MidiDrumTrack.h"
#include "plugin/PluginProcessor.h"
#include "../Vst3PresetFile.h"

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
    const auto written = zivo::kit::writeKit (kit).toStdString();
    const auto save = [&folder] (const juce::String& name, const std::string& bytes)
    { folder.getChildFile (name).replaceWithData (bytes.data(), bytes.size()); };
    const auto firstParam = written.find ("<param");
    auto lead = written;
    lead[firstParam] = '\xf0';
    save ("lead-byte.zivokit", lead);
    save ("cut.zivokit", written.substr (0, written.size() / 2));
    save ("cut-after-lead.zivokit", lead.substr (0, firstParam + 1));
    auto repeated = written;
    repeated.insert (firstParam, written.substr (firstParam, 200));
    save ("repeated.zivokit", repeated);
    save ("bom.zivokit", "\xef\xbb\xbf" + written);

    // A saved state, in a VST 3 preset of QEL ZIVO Multi and in the app's settings.
    ZivoProcessor processor;
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    const auto preset = vst3PresetFile (zivo::kit::vst3ClassIdTexts()[1], state);
    folder.getChildFile ("multi.vstpreset").replaceWithData (preset.getData(), preset.getSize());
    // JUCE reads a settings file's root element from its first 8 kB alone: a root whose
    // attribute runs past them, a character cut at the boundary.
    std::string longRoot = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES note=\"";
    longRoot.append (8190 - longRoot.size(), 'x');
    longRoot += "\xf0\x9f\xa5\x81\"><VALUE name=\"filterState\" val=\"" + state.toBase64Encoding().toStdString() + "\"/></PROPERTIES>\n";
    save ("long-root.settings", longRoot);
    folder.getChildFile ("app.settings").replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"filterState\" val=\""
                                                          + state.toBase64Encoding() + "\"/>\n</PROPERTIES>\n");

    // A drum track: a bar of a beat with tempo and note-offs.
    std::array<juce::String, kNumVoices> beat { "x...x...x...x...", "....x.......x...", "", "..x...x...x...x.", "", "", "" };
    juce::MemoryOutputStream midi;
    zivo::render::patternAsMidiFile (beat, 96.0, 0.2f, 1).writeTo (midi);
    folder.getChildFile ("beat.mid").replaceWithData (midi.getData(), midi.getDataSize());

    std::cout << folder.getFullPathName() << std::endl;
    return 0;
}
