// Writes real saved states into a folder, as seeds for the state fuzzer: a fresh
// instance, every factory preset, and programmed patterns with edited settings.
#include "plugin/PluginProcessor.h"

#include <iostream>

namespace
{
// Writes whatever getStateInformation produces as the file's whole contents.
void save (ZivoProcessor& processor, const juce::File& file)
{
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    file.replaceWithData (state.getData(), state.getSize());
}
}

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: zivo_state_seeds OUTPUT_FOLDER" << std::endl;
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    {
        // Saved once fresh, then once after each program is chosen in turn on the same instance.
        ZivoProcessor processor;
        save (processor, folder.getChildFile ("fresh.state"));
        for (int program = 0; program < processor.getNumPrograms(); ++program)
        {
            processor.setCurrentProgram (program);
            save (processor, folder.getChildFile ("preset-" + juce::String (program) + ".state"));
        }
    }
    {
        // A second, untouched instance, so the edits start from the defaults rather than from the
        // last program.
        ZivoProcessor processor;
        int i = 0;
        for (auto* parameter : processor.getParameters())
        {
            // Every third boolean is switched on; the other parameters get normalised values
            // spread over 0 to 0.99. For example, i = 3 gives 111 % 100 = 11, or 0.11.
            const float value = parameter->isBoolean() ? (float) (i % 3 == 0) : (float) ((i * 37) % 100) / 100.0f;
            parameter->setValueNotifyingHost (value);
            ++i;
        }
        save (processor, folder.getChildFile ("patterns.state"));
    }
    std::cout << folder.getFullPathName() << std::endl;
    return 0;
}
