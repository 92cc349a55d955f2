#pragma once
// The factory test firmware's side of the test dialogue: the commands it understands and the
// texts it answers with.
#include <string_view>

namespace boardsim {

enum class FactoryTestId { Uart, Adc, Mic, Gpio };

struct FactoryTest {
  FactoryTestId id;
  std::string_view name;  // as used in --fault and in the results
  std::string_view command;
  std::string_view passText;
  std::string_view failText;
};

inline constexpr FactoryTest kFactoryTests[] = {
    {FactoryTestId::Uart, "uart", "uart_test", "FACTORY_UART_OK", "FACTORY_UART_FAILED"},
    {FactoryTestId::Adc, "adc", "adc_test", "FACTORY_ADC_OK", "FACTORY_ADC_FAILED"},
    {FactoryTestId::Mic, "mic", "audio_test_start ram", "FACTORY_SSP_OK", "FACTORY_SSP_FAILED"},
    {FactoryTestId::Gpio, "gpio", "gpio_test", "FACTORY_GPIO_OK", "FACTORY_GPIO_FAILED"},
};

// The microphone test answers once recording starts; the stop command ends it.
inline constexpr std::string_view kMicRecordCommand = "record_test_start labs";
inline constexpr std::string_view kMicStopCommand = "audio_test_stop";

}  // namespace boardsim
