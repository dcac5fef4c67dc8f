#pragma once
// Tc_form_format, the recorder's modal dialog for the recording format: a sampling rate typed or
// chosen, 16 bits, stereo. Shown through the presenter.

#include <cstdint>
#include <string>

#include "platform/forms/form.h"

namespace velmo::viewer {

// The combo's text as a rate: 8000 when it is not a decimal number, limited to 1000..96000.
std::int32_t RateFromText(const std::string& text);

class Tc_form_format {
public:
  Tc_form_format();
  ~Tc_form_format();
  Tc_form_format(const Tc_form_format&) = delete;
  Tc_form_format& operator=(const Tc_form_format&) = delete;

  // Shows the dialog with the format given; true (and the format chosen) when confirmed.
  bool EditFormat(std::int32_t& rate, std::int32_t& bits, std::int32_t& channels);

  forms::Form& form() { return form_; }
  forms::ComboBox* c_comboBox_sampling = nullptr;
  forms::CheckBox* c_checkBox_16bits = nullptr;
  forms::CheckBox* c_checkBox_stereo = nullptr;

private:
  forms::Form form_;
};

}  // namespace velmo::viewer
